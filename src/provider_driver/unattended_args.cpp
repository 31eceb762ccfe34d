/*
 * Supplies the fixed flags that run each agent once without interaction. unattended_agent_args
 * appends the prompt to those flags, and command_add_args moves a finished list onto a
 * ChildCommand.
 */
#include "provider_driver/unattended_args.h"

#include "process_group/child_command.h"

namespace qh {

namespace {

std::vector<std::string> leading_args(AgentKind agent) {
  // Several lists end with a flag that sits directly before the prompt (--print, -p, --prompt, -t,
  // -q), so the prompt must stay the very next argument.
  switch (agent) {
    case AgentKind::Claude: return {"-p", "--output-format", "json", "--permission-mode", "dontAsk"};
    case AgentKind::Codex: return {"--ask-for-approval", "never", "exec", "--json", "--sandbox", "workspace-write"};
    case AgentKind::OpenCode: return {"run", "--format", "json"};
    case AgentKind::Agy: return {"--sandbox", "--mode", "accept-edits", "--output-format", "json", "--print"};
    case AgentKind::Pi: return {"--mode", "json", "--print"};
    case AgentKind::Goose: return {"run", "--no-session", "-q", "-t"};
    case AgentKind::Copilot:
    case AgentKind::Grok: return {"--output-format", "json", "-p"};
    case AgentKind::Muse: return {"exec", "--json", "--"};
    case AgentKind::Kilo: return {"run", "--format", "json", "--"};
    case AgentKind::Kimi: return {"--output-format", "stream-json", "--prompt"};
    case AgentKind::Hermes: return {"chat", "-Q", "-q"};
  }
  // Reached only for a value outside the enumerators, and the result is then the prompt alone.
  return {};
}

}  // namespace

std::vector<std::string> unattended_agent_args(AgentKind agent, std::string prompt) {
  std::vector<std::string> args = leading_args(agent);
  args.push_back(std::move(prompt));
  return args;
}

// args is taken by value so each string can be moved into the command rather than copied.
void command_add_args(ChildCommand& cmd, std::vector<std::string> args) {
  for (auto& a : args) cmd.arg(std::move(a));
}

}  // namespace qh
