/*
 * Exercises how Codex rollout files under the store's sessions tree are chosen for a workspace,
 * both by the latest-session lookup and by the full inventory. The fixture copies the Codex store
 * and sets modification times so that late-header is newest, rollout-other next, then b, then a.
 * The tests then check which file wins and which files are listed.
 */
#include "adapters/codex/codex_sessions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "adapters/agent_fixture.h"
#include "adapters/latest_session.h"
#include "adapters/session_inventory.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

class CodexSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = home.install_store("codex");
    a = cfg / "sessions/2026/01/02/rollout-2026-01-02T10-00-00-codex-a.jsonl";
    b = cfg / "sessions/2026/01/03/rollout-codex-b.jsonl";
    late = cfg / "sessions/2026/01/02/rollout-2026-01-02T11-00-00-late-header.jsonl";
    test::set_mtime(a, 1700000100);
    test::set_mtime(b, 1700000200);
    test::set_mtime(late, 1700000900);
    test::set_mtime(cfg / "sessions/2026/01/03/rollout-other.jsonl", 1700000800);
  }
  test::AgentHome home;
  fs::path cfg, a, b, late;
};

TEST_F(CodexSessions, NewestRolloutWhoseHeaderNamesTheWorkspace) {
  auto found = find_latest_native_session(AgentKind::Codex, home.install(cfg), home.workspace());
  ASSERT_TRUE(found.has_value());
  // The newer file whose header comes late is never matched.
  EXPECT_EQ(found->id, "codex-b");
  EXPECT_EQ(found->native_path, b);
  EXPECT_EQ(found->updated_at, (SessionTime{1700000200, 0}));
}

TEST_F(CodexSessions, InventoryIsSortedAndHoldsEveryRollout) {
  auto inv = inventory_native_sessions(AgentKind::Codex, home.install(cfg), home.workspace());
  ASSERT_TRUE(inv.ok()) << inv.error().to_string();
  ASSERT_EQ(inv->sessions.size(), 2u);
  EXPECT_EQ(inv->sessions[0].id, "codex-a");
  EXPECT_EQ(inv->sessions[1].id, "codex-b");
  // paths holds every rollout file scanned, four here, including the ones whose header does not
  // name the workspace, while sessions keeps only the two that do.
  EXPECT_EQ(inv->paths.size(), 4u);
  EXPECT_TRUE(inv->paths.count(late));
}

TEST_F(CodexSessions, FirstLineLongerThanOneMebibyteIsPassedOver) {
  const fs::path huge = cfg / "sessions/2026/01/03/rollout-huge.jsonl";
  // The first line is padded past one mebibyte, and the file's time is the newest, yet the file is
  // skipped and b stays the latest.
  std::ofstream(huge) << R"({"type":"session_meta","payload":{"id":"huge","cwd":")" << home.workspace().string()
                      << R"(","pad":")" << std::string(1100000, 'p') << "\"}}\n";
  test::set_mtime(huge, 1800000000);
  EXPECT_EQ(find_latest_native_session(AgentKind::Codex, home.install(cfg), home.workspace())->id, "codex-b");
}

TEST_F(CodexSessions, SameIdInTwoFilesIsListedTwiceInPathOrder) {
  const fs::path copy = cfg / "sessions/2026/01/01/rollout-copy.jsonl";
  fs::create_directories(copy.parent_path());
  // A copy of a under an earlier date directory gives a second entry with the same id; it comes
  // first because its path sorts first.
  fs::copy_file(a, copy);
  auto inv = inventory_native_sessions(AgentKind::Codex, home.install(cfg), home.workspace());
  ASSERT_TRUE(inv.ok());
  ASSERT_EQ(inv->sessions.size(), 3u);
  EXPECT_EQ(inv->sessions[0].native_path, copy);
  EXPECT_EQ(inv->sessions[1].native_path, a);
}

}  // namespace
}  // namespace qh
