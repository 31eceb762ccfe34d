#include "provider_driver/unattended_args.h"

#include <gtest/gtest.h>

#include "process_group/child_command.h"

namespace qh {
namespace {

using Args = std::vector<std::string>;

TEST(UnattendedAgentArgs, EveryAgentsListEndsWithThePrompt) {
  const std::pair<AgentKind, Args> cases[] = {
      {AgentKind::Claude, {"-p", "--output-format", "json", "--permission-mode", "dontAsk", "P"}},
      {AgentKind::Codex, {"--ask-for-approval", "never", "exec", "--json", "--sandbox", "workspace-write", "P"}},
      {AgentKind::OpenCode, {"run", "--format", "json", "P"}},
      {AgentKind::Agy, {"--sandbox", "--mode", "accept-edits", "--output-format", "json", "--print", "P"}},
      {AgentKind::Pi, {"--mode", "json", "--print", "P"}},
      {AgentKind::Goose, {"run", "--no-session", "-q", "-t", "P"}},
      {AgentKind::Copilot, {"--output-format", "json", "-p", "P"}},
      {AgentKind::Muse, {"exec", "--json", "--", "P"}},
      {AgentKind::Kilo, {"run", "--format", "json", "--", "P"}},
      {AgentKind::Kimi, {"--output-format", "stream-json", "--prompt", "P"}},
      {AgentKind::Grok, {"--output-format", "json", "-p", "P"}},
      {AgentKind::Hermes, {"chat", "-Q", "-q", "P"}},
  };
  for (const auto& [agent, args] : cases) EXPECT_EQ(unattended_agent_args(agent, "P"), args) << agent_kind_name(agent);
}

TEST(UnattendedAgentArgs, PromptStaysOneUnchangedArgument) {
  EXPECT_EQ(unattended_agent_args(AgentKind::Claude, "").size(), 6u);
  EXPECT_EQ(unattended_agent_args(AgentKind::Codex, "").back(), "");
  EXPECT_EQ(unattended_agent_args(AgentKind::Codex, "").size(), 7u);
  const Args kilo = unattended_agent_args(AgentKind::Kilo, "--rm -rf\nline two 'q'");
  EXPECT_EQ(kilo.back(), "--rm -rf\nline two 'q'");
  EXPECT_EQ(kilo[kilo.size() - 2], "--");

  ChildCommand cmd("/bin/agent");
  cmd.arg("first");
  command_add_args(cmd, unattended_agent_args(AgentKind::Goose, "go"));
  EXPECT_EQ(cmd.arguments(), (Args{"first", "run", "--no-session", "-q", "-t", "go"}));
}

}  // namespace
}  // namespace qh
