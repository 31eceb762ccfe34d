/*
 * Locates each agent's program and its default data directory. locate_agent_install first uses
 * QUILLHART_<NAME>_BIN when that names a regular file. Otherwise resolve_executable searches PATH
 * and then the per-agent paths from candidates. The program found is then probed with a time
 * limit. Hermes is instead located through the SSH lane in hermes.toml and the local ssh client.
 * default_agent_config_dir maps each agent to its directory from environment variables or defaults
 * relative to home.
 */
#include "adapters/install/agent_install.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "adapters/hermes/hermes_config.h"
#include "adapters/install/install_home.h"
#include "process_group/resolve_executable.h"
#include "adapters/install/probe_agent_cli.h"
#include "core/env.h"
#include "core/text.h"
#include "logging/logging.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// Time limits, in seconds, for the version probe; Copilot gets the longer one.
constexpr uint64_t kVersionTimeoutSecs = 10;
constexpr uint64_t kCopilotVersionTimeoutSecs = 90;

// XDG_DATA_HOME as OpenCode and Goose read it (unchanged), or as Muse and
// Kilo read it ("~" expanded); ~/.local/share otherwise.
fs::path xdg_data_dir(bool expand) {
  // An empty XDG_DATA_HOME counts as unset.
  auto value = env_raw("XDG_DATA_HOME");
  if (value && !value->empty()) return expand ? expand_tilde_provider_paths(fs::path(*value)) : fs::path(*value);
  return install_home_dir() / ".local" / "share";
}

fs::path grok_home() { return install_dir_variable("GROK_HOME").value_or(install_home_dir() / ".grok"); }

// Order matters because resolve_executable takes the first candidate that is executable. For
// Codex, the app bundles under the root /Applications come before the same bundles under home,
// then ~/.local/bin and ~/.bun/bin. Hermes has no candidates because it is never found this way.
std::vector<fs::path> candidates(AgentKind agent) {
  const fs::path home = install_home_dir();
  switch (agent) {
    case AgentKind::Claude: return {home / ".local/bin/claude", home / ".claude/local/claude"};
    case AgentKind::Codex: {
      const char* bundles[] = {
          "Applications/Codex.app/Contents/Resources/codex",
          "Applications/ChatGPT.app/Contents/Resources/codex-cli/bin/codex",
          "Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex",
      };
      std::vector<fs::path> out;
      for (const char* b : bundles) out.push_back(fs::path("/") / b);
      for (const char* b : bundles) out.push_back(home / b);
      out.push_back(home / ".local/bin/codex");
      out.push_back(home / ".bun/bin/codex");
      return out;
    }
    case AgentKind::OpenCode:
      return {home / ".opencode/bin/opencode", home / ".bun/bin/opencode", home / ".local/bin/opencode"};
    case AgentKind::Agy: return {home / ".local/bin/agy", home / ".bun/bin/agy"};
    case AgentKind::Pi: return {home / ".local/bin/pi", home / ".bun/bin/pi"};
    case AgentKind::Goose:
      return {home / ".local/bin/goose", home / ".bun/bin/goose", "/Applications/Goose.app/Contents/MacOS/goose"};
    case AgentKind::Copilot: return {home / ".local/bin/copilot", home / ".bun/bin/copilot"};
    case AgentKind::Muse: return {home / ".local/bin/muse", "/opt/homebrew/bin/muse", "/usr/local/bin/muse"};
    case AgentKind::Kilo: return {home / ".kilo/bin/kilo", home / ".local/bin/kilo", home / ".bun/bin/kilo"};
    case AgentKind::Kimi: return {home / ".local/bin/kimi", home / ".bun/bin/kimi"};
    case AgentKind::Grok: return {grok_home() / "bin/grok", home / ".local/bin/grok", home / ".bun/bin/grok"};
    case AgentKind::Hermes: return {};
  }
  // Reached only for a value outside the listed enumerators.
  return {};
}


// Runs the same checks as load_hermes_lane_config but logs them as "Hermes not installed". The ssh
// client is searched on PATH first and then at /usr/bin/ssh. The untrimmed host goes into the "ssh
// <host>" text.
std::optional<AgentInstall> locate_hermes(const fs::path& data_home) {
  const fs::path config = data_home / "hermes.toml";
  auto cfg = load_hermes_config(config);
  if (!cfg.ok()) {
    log_record(LogLevel::Debug, fmt::format("Hermes not installed: {}", cfg.error().to_string()));
    return std::nullopt;
  }
  if (!cfg.value() || !cfg.value()->ssh) return std::nullopt;
  const SshLane& lane = *cfg.value()->ssh;
  if (auto valid = validate_ssh_lane(lane); !valid.ok()) {
    log_record(LogLevel::Debug,
               fmt::format("Hermes not installed: {}: {}", display_path(config), valid.error().to_string()));
    return std::nullopt;
  }
  auto ssh = resolve_executable("ssh", {fs::path("/usr/bin/ssh")});
  if (!ssh) {
    log_record(LogLevel::Debug, "Hermes not installed: no ssh program found");
    return std::nullopt;
  }
  return AgentInstall{ssh->path, "ssh " + lane.host, data_home, "hermes.toml"};
}

}  // namespace

// Upper-cases only ASCII a-z and keeps other characters, so a name such as "claude" gives
// QUILLHART_CLAUDE_BIN.
std::string agent_override_variable(AgentKind agent) {
  std::string name = "QUILLHART_";
  for (char c : agent_kind_name(agent)) name.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  name += "_BIN";
  return name;
}

fs::path default_agent_config_dir(const fs::path& data_home, AgentKind agent) {
  const fs::path home = install_home_dir();
  switch (agent) {
    case AgentKind::Claude: return install_dir_variable("CLAUDE_CONFIG_DIR").value_or(home / ".claude");
    case AgentKind::Codex: return install_dir_variable("CODEX_HOME").value_or(home / ".codex");
    case AgentKind::OpenCode: return xdg_data_dir(false) / "opencode";
    case AgentKind::Agy: return home / ".gemini" / "antigravity-cli";
    case AgentKind::Pi: return install_dir_variable("PI_CODING_AGENT_DIR").value_or(home / ".pi" / "agent");
    case AgentKind::Goose: return xdg_data_dir(false) / "goose";
    case AgentKind::Copilot: return install_dir_variable("COPILOT_HOME").value_or(home / ".copilot");
    case AgentKind::Muse: return xdg_data_dir(true) / "muse";
    case AgentKind::Kilo: return xdg_data_dir(true) / "kilo";
    case AgentKind::Kimi: return home / ".kimi-code";
    case AgentKind::Grok: return grok_home();
    case AgentKind::Hermes: return data_home;
  }
  // Fallback for a value outside the listed enumerators.
  return home;
}

std::optional<AgentInstall> locate_agent_install(const fs::path& data_home, AgentKind agent) {
  if (agent == AgentKind::Hermes) return locate_hermes(data_home);

  std::optional<ResolvedExecutable> found;
  const std::string var = agent_override_variable(agent);
  // An empty variable is ignored. Here the path is only checked to be a regular file. A missing
  // path, a directory or a stat error is logged at debug level, and the normal lookup runs
  // instead.
  if (auto value = env_raw(var.c_str()); value && !value->empty()) {
    std::error_code ec;
    const fs::path p(*value);
    const auto type = fs::status(p, ec).type();
    if (type == fs::file_type::regular && !ec) {
      found = ResolvedExecutable{p, "env"};
    } else {
      log_record(LogLevel::Debug, fmt::format("{} passed over: {} is not a regular file{}{}", var, display_path(p),
                                              ec ? ": " : "", ec ? ec.message() : std::string()));
    }
  }
  if (!found) found = resolve_executable(agent_kind_name(agent), candidates(agent));
  if (!found) return std::nullopt;
  const uint64_t limit = agent == AgentKind::Copilot ? kCopilotVersionTimeoutSecs : kVersionTimeoutSecs;
  // The probe gets the agent's default config directory, and the source tag says how the program
  // was found.
  return probe_agent_cli(agent, found->path, found->source, default_agent_config_dir(data_home, agent), limit);
}

}  // namespace qh
