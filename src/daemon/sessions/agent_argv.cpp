/*
 * Builds the argument vectors that start an agent interactively or resume one of its sessions. The
 * first element is the install's binary path as text, followed by flags specific to each agent
 * kind for the prompt and the session id. Hermes differs from the rest. When a lane config loads
 * from the install's config directory, the arguments run the program against the lane's host with
 * a remote shell command. Otherwise the program is run alone.
 */
#include "daemon/sessions/agent_argv.h"

#include "core/text.h"
#include "process_group/shell_line.h"

namespace qh {

namespace {

using Argv = std::vector<std::string>;

// The program as text (bytes that are not UTF-8 read as U+FFFD).
std::string program_text(const AgentInstall& install) { return utf8_lossy(install.binary_path.native()); }

// Appends `flag` (when not empty) and the prompt, when there is a prompt.
void add_prompt(Argv& argv, const std::optional<std::string>& prompt, const char* flag = nullptr) {
  // With no prompt, the flag is left out as well, so a flag is never added without its value.
  if (!prompt) return;
  if (flag != nullptr) argv.emplace_back(flag);
  argv.push_back(*prompt);
}

Argv hermes_argv(const AgentInstall& install, const Argv& extra) {
  const std::string program = program_text(install);
  // Without a lane config, the extra arguments, such as a resume id, are dropped, and the result
  // is the program alone.
  if (auto lane = load_hermes_lane_config(install.config_dir)) return hermes_lane_argv(program, *lane, extra);
  return {program};
}

}  // namespace

std::vector<std::string> hermes_lane_argv(const std::string& program, const SshLane& lane,
                                          const std::vector<std::string>& extra) {
  // The host is trimmed of surrounding whitespace. The last element is one string, built by
  // shell_command_cd_exec from the lane's remote cwd, remote command and the extra arguments.
  return {program, "-t", "--", std::string(trim(lane.host)),
          shell_command_cd_exec(lane.remote_cwd, lane.remote_command, extra)};
}

// Each agent kind places the prompt in its own way, and Kimi and Hermes take none. Goose adds its
// run arguments only when there is a prompt, so without one it gets the bare program.
std::vector<std::string> agent_interactive_argv(AgentKind agent, const AgentInstall& install,
                                                const std::optional<std::string>& prompt) {
  if (agent == AgentKind::Hermes) return hermes_argv(install, {});
  Argv argv{program_text(install)};
  switch (agent) {
    case AgentKind::Claude:
    case AgentKind::Codex:
    case AgentKind::Pi: add_prompt(argv, prompt); break;
    case AgentKind::OpenCode:
    case AgentKind::Kilo: add_prompt(argv, prompt, "--prompt"); break;
    case AgentKind::Agy:
    case AgentKind::Copilot: add_prompt(argv, prompt, "-i"); break;
    case AgentKind::Goose:
      if (prompt) argv.insert(argv.end(), {"run", "--interactive", "--text", *prompt});
      break;
    case AgentKind::Muse:
    case AgentKind::Grok: add_prompt(argv, prompt, "--"); break;
    case AgentKind::Kimi:
    case AgentKind::Hermes: break;
  }
  return argv;
}

// Claude with id "abc" and prompt "hi" gives {program, "--resume", "abc", "hi"}. Goose, Muse and
// Kimi drop the prompt. Copilot joins the id into one argument, "--resume=abc".
std::vector<std::string> adapter_resume_argv(AgentKind agent, const AgentInstall& install, const std::string& id,
                                             const std::optional<std::string>& prompt) {
  // For Hermes, the resume flag and id are passed through hermes_argv, which puts them in the
  // remote command when a lane config loads.
  if (agent == AgentKind::Hermes) return hermes_argv(install, {"--resume", id});
  Argv argv{program_text(install)};
  switch (agent) {
    case AgentKind::Claude:
      argv.insert(argv.end(), {"--resume", id});
      add_prompt(argv, prompt);
      break;
    case AgentKind::Codex:
      argv.insert(argv.end(), {"resume", id});
      add_prompt(argv, prompt);
      break;
    case AgentKind::OpenCode:
    case AgentKind::Kilo:
      argv.insert(argv.end(), {"--session", id});
      add_prompt(argv, prompt, "--prompt");
      break;
    case AgentKind::Agy:
      argv.insert(argv.end(), {"--conversation", id});
      add_prompt(argv, prompt, "--prompt-interactive");
      break;
    case AgentKind::Pi:
      argv.insert(argv.end(), {"--session", id});
      add_prompt(argv, prompt);
      break;
    case AgentKind::Goose: argv.insert(argv.end(), {"session", "--resume", "--session-id", id}); break;
    case AgentKind::Copilot:
      argv.push_back("--resume=" + id);
      add_prompt(argv, prompt, "--interactive");
      break;
    case AgentKind::Muse: argv.insert(argv.end(), {"resume", id}); break;
    case AgentKind::Kimi: argv.insert(argv.end(), {"--session", id}); break;
    case AgentKind::Grok:
      argv.insert(argv.end(), {"--resume", id});
      add_prompt(argv, prompt, "--");
      break;
    case AgentKind::Hermes: break;
  }
  return argv;
}

}  // namespace qh
