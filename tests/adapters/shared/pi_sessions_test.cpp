/*
 * Checks the Pi adapter, which reads session files from per-project folders under a sessions
 * directory. That directory normally lives in the store, and PI_CODING_AGENT_SESSION_DIR can move
 * it. SetUp unsets the variable and gives three session files distinct mtimes, so the latest
 * lookup has a clear winner.
 */
#include "adapters/shared/pi_sessions.h"

#include <gtest/gtest.h>

#include "adapters/agent_fixture.h"
#include "adapters/latest_session.h"
#include "adapters/session_inventory.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

class PiSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    home.set_env("PI_CODING_AGENT_SESSION_DIR", std::nullopt);
    cfg = home.install_store("pi");
    test::set_mtime(cfg / "sessions/--proj--/2026-01-01_pi-a.jsonl", 1700000100);
    test::set_mtime(cfg / "sessions/--proj--/2026-01-02_b.jsonl", 1700000300);
    // The mtimes are 100, 300 and 200, which makes the b file the newest.
    test::set_mtime(cfg / "sessions/--proj--/stem-only.jsonl", 1700000200);
  }
  test::AgentHome home;
  fs::path cfg;
};

TEST_F(PiSessions, IdComesFromIdThenUuidThenTheFileStem) {
  auto inv = inventory_native_sessions(AgentKind::Pi, home.install(cfg), home.workspace());
  ASSERT_TRUE(inv.ok()) << inv.error().to_string();
  std::vector<std::string> ids;
  for (const auto& s : inv->sessions) ids.push_back(s.id);
  // pi-a and pi-uuid-b are read from fields inside their files, while stem-only comes from its
  // file name.
  EXPECT_EQ(ids, (std::vector<std::string>{"pi-a", "pi-uuid-b", "stem-only"}));
  // Four paths against three sessions: the path set also holds a file that yields no session.
  EXPECT_EQ(inv->paths.size(), 4u);
  // pi-uuid-b's file has the newest mtime, 1700000300.
  EXPECT_EQ(find_latest_native_session(AgentKind::Pi, home.install(cfg), home.workspace())->id, "pi-uuid-b");
}

TEST_F(PiSessions, SessionDirectoryVariableMovesTheStoreBelowHome) {
  fs::rename(cfg / "sessions", home.home() / "x");
  // A leading ~ expands to the home directory.
  home.set_env("PI_CODING_AGENT_SESSION_DIR", "~/x");
  EXPECT_EQ(pi_session_dir(cfg), home.home() / "x");
  auto found = find_latest_native_session(AgentKind::Pi, home.install(cfg), home.workspace());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, "pi-uuid-b");
  auto inv = inventory_native_sessions(AgentKind::Pi, home.install(cfg), home.workspace());
  ASSERT_TRUE(inv.ok());
  EXPECT_EQ(inv->sessions.size(), 3u);

  // An empty value names no directory at all (not the current one).
  home.set_env("PI_CODING_AGENT_SESSION_DIR", "");
  EXPECT_FALSE(find_latest_native_session(AgentKind::Pi, home.install(cfg), home.workspace()).has_value());
  EXPECT_TRUE(inventory_native_sessions(AgentKind::Pi, home.install(cfg), home.workspace())->sessions.empty());
}

}  // namespace
}  // namespace qh
