/*
 * Tests the Muse inventory, which names each session after the UUID directory holding its
 * session.jsonl, at any depth under sessions, and records every transcript path whether or not it
 * becomes a session. find_latest_native_session then picks the newer session for the workspace.
 */
#include "adapters/muse/muse_sessions.h"

#include <gtest/gtest.h>

#include "adapters/agent_fixture.h"
#include "adapters/latest_session.h"
#include "adapters/session_inventory.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFirst = "6f1e4c52-8a3b-4d2e-9c71-0a5b3e2f4d10";
constexpr const char* kNested = "0d7c2b9e-3f41-4a6c-8e15-7b2a9c4d6e21";

TEST(MuseSessions, ListsSessionsNamedAfterTheirUuidDirectory) {
  test::AgentHome home;
  const fs::path cfg = home.install_store("muse");
  // These times make kNested the newer session, 1700000200 against 1700000100.
  test::set_mtime(cfg / "sessions" / kFirst / "session.jsonl", 1700000100);
  test::set_mtime(cfg / "sessions" / "nested" / kNested / "session.jsonl", 1700000200);
  auto inv = inventory_native_sessions(AgentKind::Muse, home.install(cfg), home.workspace());
  ASSERT_TRUE(inv.ok()) << inv.error().to_string();
  std::set<std::string> ids;
  for (const auto& s : inv->sessions) ids.insert(s.id);
  EXPECT_EQ(ids, (std::set<std::string>{kFirst, kNested}));
  // The directory that is not a UUID and the one named after another id are
  // known files all the same.
  EXPECT_EQ(inv->paths.size(), 4u);
  auto found = find_latest_native_session(AgentKind::Muse, home.install(cfg), home.workspace());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, kNested);
  // The other workspace has no sessions, so discovery finds nothing.
  EXPECT_FALSE(find_latest_native_session(AgentKind::Muse, home.install(cfg), home.other()).has_value());
}

}  // namespace
}  // namespace qh
