/*
 * Checks how Copilot sessions are found under a store's session-state directory, which holds one
 * directory per session with an events.jsonl inside. The fixture installs a prepared store, and
 * SetUp gives cp-one's events file a fixed time before each test. Both tests then call the shared
 * inventory and latest-session entry points against that store.
 */
#include "adapters/shared/copilot_sessions.h"

#include <gtest/gtest.h>

#include "adapters/agent_fixture.h"
#include "adapters/latest_session.h"
#include "adapters/session_inventory.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

class CopilotSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = home.install_store("copilot");
    state = cfg / "session-state";
    // The inventory takes cp-one's time from this file's mtime (1700000100 below), while the
    // latest lookup later reads the directory's own mtime instead.
    test::set_mtime(state / "cp-one" / "events.jsonl", 1700000100);
  }
  test::AgentHome home;
  fs::path cfg, state;
};

TEST_F(CopilotSessions, InventoryListsWorkspaceDirectoriesEvenWithoutEvents) {
  fs::create_directories(home.root() / "elsewhere");
  // A link to a real session directory is not counted a second time: cp-link shows up in neither
  // the sessions nor the paths checked below.
  fs::create_directory_symlink(state / "cp-one", state / "cp-link");
  auto inv = inventory_native_sessions(AgentKind::Copilot, home.install(cfg), home.workspace());
  ASSERT_TRUE(inv.ok()) << inv.error().to_string();
  ASSERT_EQ(inv->sessions.size(), 2u);
  EXPECT_EQ(inv->sessions[0].id, "cp-one");
  EXPECT_EQ(inv->sessions[0].updated_at, (SessionTime{1700000100, 0}));
  EXPECT_EQ(inv->sessions[1].id, "cp-two");
  EXPECT_EQ(inv->sessions[1].native_path, state / "cp-two" / "events.jsonl");
  // cp-two still counts as a session although no time is known for it, so its time falls back to
  // the epoch.
  EXPECT_EQ(inv->sessions[1].updated_at, session_time_epoch());
  // The path set is wider than the session list: cp-other and cp-noyaml add their events paths but
  // no sessions.
  const SessionPathSet expected = {state / "cp-one/events.jsonl", state / "cp-two/events.jsonl",
                                   state / "cp-other/events.jsonl", state / "cp-noyaml/events.jsonl"};
  EXPECT_EQ(inv->paths, expected);
}

TEST_F(CopilotSessions, LatestIsTheNewestMatchingDirectory) {
  test::set_mtime(state / "cp-one", 1700000500);
  test::set_mtime(state / "cp-two", 1700000400);
  // cp-other has the newest directory mtime yet is not chosen, so matching the workspace comes
  // before recency.
  test::set_mtime(state / "cp-other", 1700000900);
  auto found = find_latest_native_session(AgentKind::Copilot, home.install(cfg), home.workspace());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, "cp-one");
  // The time is the directory's mtime, 1700000500, not the events file's 1700000100 set in SetUp.
  EXPECT_EQ(found->updated_at, (SessionTime{1700000500, 0}));
  // Raising cp-two to 600, above cp-one's 500, changes the answer, so each call looks again.
  test::set_mtime(state / "cp-two", 1700000600);
  found = find_latest_native_session(AgentKind::Copilot, home.install(cfg), home.workspace());
  EXPECT_EQ(found->id, "cp-two");
  EXPECT_EQ(found->native_path, state / "cp-two" / "events.jsonl");
}

}  // namespace
}  // namespace qh
