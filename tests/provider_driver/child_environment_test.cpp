#include "provider_driver/child_environment.h"

#include <gtest/gtest.h>

#include "process_group/env_overrides.h"

namespace qh {
namespace {

TEST(CommandScrubAgentEnv, RemovesAgentSessionVariablesAndMarksTheChild) {
  test::EnvOverrides env;
  for (std::string_view name : kAgentScrubList) env.set(std::string(name), "inherited");
  env.set("QUILLHART_ACTIVE", "0").set("QUILLHART_AUTOMATION", "no").set("CLAUDE_CONFIG_DIR", "kept");

  const ChildCommand cmd = command_scrub_agent_env("/bin/agent", "sub");
  for (std::string_view name : kAgentScrubList) {
    EXPECT_FALSE(cmd.resolved_env_value(std::string(name)).has_value()) << name;
  }
  EXPECT_EQ(cmd.resolved_env_value("QUILLHART_ACTIVE"), "1");
  EXPECT_EQ(cmd.resolved_env_value("QUILLHART_AUTOMATION"), "1");
  EXPECT_EQ(cmd.resolved_env_value("CLAUDE_CONFIG_DIR"), "kept");
  EXPECT_EQ(cmd.resolved_env_value("GIT_PAGER"), "cat");
  EXPECT_EQ(cmd.resolved_env_value("PWD"), (std::filesystem::current_path() / "sub").string());
}

}  // namespace
}  // namespace qh
