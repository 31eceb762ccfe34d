/*
 * Tests find_session_if_installed, which returns the agent, its install and its newest session for
 * a workspace only when the agent's binary is found. SetUp points the data home and the claude
 * store at the fixture and clears QUILLHART_CLAUDE_BIN. Only the first test gives the binary.
 */
#include "handoff/handoff_source.h"

#include <gtest/gtest.h>

#include "adapters/agent_fixture.h"
#include "adapters/shared/claude_sessions.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

class HandoffSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.set_env("PATH", "/usr/bin:/bin");
    home.set_env("QUILLHART_HOME", home.data_home().string());
    home.set_env("QUILLHART_CLAUDE_BIN", std::nullopt);
    home.set_env("CLAUDE_CONFIG_DIR", home.install_store("claude").string());
  }
  test::AgentHome home;
};

TEST_F(HandoffSourceTest, InstalledAgentGivesItsNewestSessionForTheWorkspace) {
  const fs::path bin = home.standin("claude", {{"STANDIN_VERSION_OUTPUT", "2.1.0 (Claude Code)"}});
  home.set_env("QUILLHART_CLAUDE_BIN", bin.string());
  const fs::path cfg = home.root() / "stores" / "claude";
  const fs::path enc = cfg / "projects" / encode_claude_project_dir(home.workspace());
  // Only sessions in the workspace's encoded project folder compete. sess-other, at 1700000900, is
  // the newest file but sits in another folder, so sess-main at 1700000300 beats no-session-id at
  // 1700000200.
  test::set_mtime(enc / "sess-main.jsonl", 1700000300);
  test::set_mtime(enc / "no-session-id.jsonl", 1700000200);
  test::set_mtime(cfg / "projects" / "-elsewhere" / "sess-elsewhere.jsonl", 1700000100);
  test::set_mtime(cfg / "projects" / "-home-other" / "sess-other.jsonl", 1700000900);

  auto found = find_session_if_installed(home.data_home(), home.workspace(), AgentKind::Claude);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->agent, AgentKind::Claude);
  EXPECT_EQ(found->install.binary_path, bin);
  EXPECT_EQ(found->install.config_dir, cfg);
  EXPECT_EQ(found->session.id, "sess-main");
  EXPECT_EQ(found->session.native_path, enc / "sess-main.jsonl");

  // Installed, but nothing was ever run in this directory.
  EXPECT_FALSE(find_session_if_installed(home.data_home(), home.root() / "nowhere", AgentKind::Claude).has_value());
}

TEST_F(HandoffSourceTest, AgentThatIsNotInstalledGivesNothingEvenWithSessionsOnDisk) {
  // SetUp cleared QUILLHART_CLAUDE_BIN, so no binary is found and the store's sessions are
  // ignored.
  EXPECT_FALSE(find_session_if_installed(home.data_home(), home.workspace(), AgentKind::Claude).has_value());
}

}  // namespace
}  // namespace qh
