/*
 * Tests Antigravity discovery, which finds a workspace's conversations through three indexes in
 * the config directory. The indexes are the recent-conversations JSON under cache, history.jsonl,
 * and the conversation_summaries SQLite table. An index entry is used only when a matching .db
 * file exists under conversations. find_latest_native_session tries the indexes in that order and
 * falls to the next one when a named file is gone. The inventory joins all three indexes. Ids with
 * a path separator, or ids equal to .., are refused.
 */
#include "adapters/shared/antigravity_sessions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "adapters/agent_fixture.h"
#include "adapters/latest_session.h"
#include "adapters/session_inventory.h"
#include "adapters/shared/antigravity_summaries.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

class AntigravitySessions : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = home.install_store("agy");
    // Gives every conversation file the same time, so the index in use, not the file times,
    // decides.
    for (const char* id : {"conv-recent", "conv-history", "conv-summary", "conv-other"}) {
      test::set_mtime(cfg / "conversations" / (std::string(id) + ".db"), 1700001000);
    }
  }
  std::optional<SessionRef> latest() {
    return find_latest_native_session(AgentKind::Agy, home.install(cfg), home.workspace());
  }
  test::AgentHome home;
  fs::path cfg;
};

TEST_F(AntigravitySessions, RecentConversationsComeFirst) {
  auto found = latest();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, "conv-recent");
  EXPECT_EQ(found->native_path, cfg / "conversations" / "conv-recent.db");
  // For the recent entry the time is the .db file's own, 1700001000.
  EXPECT_EQ(found->updated_at, (SessionTime{1700001000, 0}));
}

TEST_F(AntigravitySessions, MissingConversationFileFallsToHistoryThenSummaries) {
  fs::remove(cfg / "conversations" / "conv-recent.db");
  auto found = latest();
  ASSERT_TRUE(found.has_value());
  // The later of the two history records (text time 22:14 beats 22:13:20).
  EXPECT_EQ(found->id, "conv-history");
  // Here the time is the history record's, not the file's 1700001000.
  EXPECT_EQ(found->updated_at, (SessionTime{1700000040, 0}));

  fs::remove(cfg / "conversations" / "conv-history.db");
  // The newest summary row of the workspace has no conversation file: no
  // session, rather than an older row.
  EXPECT_FALSE(latest().has_value());
  // Creating the file that the newest summary row names makes that row the result, with its title
  // and time.
  std::ofstream(cfg / "conversations" / "conv-missing-file.db") << "db";
  found = latest();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, "conv-missing-file");
  EXPECT_EQ(found->title, "Gone");
  EXPECT_EQ(found->updated_at, (SessionTime{1700000900, 0}));
}

TEST_F(AntigravitySessions, SummaryReaderPicksTheNewestMatchingRow) {
  // With no id, the newest row for the workspace is returned; with an id, only that row, and only
  // if it belongs to the workspace.
  auto s = read_antigravity_summaries(cfg, home.workspace(), std::nullopt);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->conversation_id, "conv-missing-file");
  auto by_id = read_antigravity_summaries(cfg, home.workspace(), std::string("conv-summary"));
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(by_id->preview, "preview text");
  EXPECT_FALSE(read_antigravity_summaries(cfg, home.workspace(), std::string("conv-other")).has_value());
}

// A time stored as a floating-point column is read through its decimal text,
// so a whole number of seconds still gives that instant and a fraction gives
// no time.
TEST_F(AntigravitySessions, SummaryTimesStoredAsRealNumbers) {
  fs::remove(cfg / "conversation_summaries.db");
  const std::string uris = "'[\"" + home.workspace().string() + "\"]'";
  test::build_sqlite(cfg / "conversation_summaries.db",
                     "CREATE TABLE conversation_summaries (conversation_id TEXT, title TEXT, preview TEXT, "
                     "last_modified_time, workspace_uris TEXT);"
                     "INSERT INTO conversation_summaries VALUES ('whole', '', '', 1700000000.0, " + uris + ");"
                     "INSERT INTO conversation_summaries VALUES ('millis', '', '', 1700000000500.0, " + uris + ");"
                     "INSERT INTO conversation_summaries VALUES ('fraction', '', '', 1600000000.5, " + uris + ");");
  // The millis row is read as milliseconds, 1700000000500 giving 1700000000 s and 500000000 ns;
  // the fraction row gives a default SessionTime.
  const struct {
    const char* id;
    SessionTime time;
  } cases[] = {
      {"whole", SessionTime{1700000000, 0}},
      {"millis", SessionTime{1700000000, 500000000}},
      {"fraction", SessionTime{}},
  };
  for (const auto& c : cases) {
    auto s = read_antigravity_summaries(cfg, home.workspace(), std::string(c.id));
    ASSERT_TRUE(s.has_value()) << c.id;
    EXPECT_EQ(s->time, c.time) << c.id;
  }
}

TEST_F(AntigravitySessions, InventoryJoinsTheThreeIndexes) {
  auto inv = inventory_native_sessions(AgentKind::Agy, home.install(cfg), home.workspace());
  ASSERT_TRUE(inv.ok()) << inv.error().to_string();
  std::vector<std::string> ids;
  for (const auto& s : inv->sessions) ids.push_back(s.id);
  // conv-other belongs to another workspace, so it is left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"conv-history", "conv-recent", "conv-summary"}));
  EXPECT_EQ(inv->paths.size(), 4u);  // every .db entry, whatever its workspace
  // Files that don't end in .db are not known paths.
  EXPECT_FALSE(inv->paths.count(cfg / "conversations" / "readme.txt"));
}

TEST_F(AntigravitySessions, DamagedSummaryRowIsSkippedNotFatal) {
  fs::remove(cfg / "conversation_summaries.db");
  test::build_sqlite(cfg / "conversation_summaries.db",
                     "CREATE TABLE conversation_summaries (conversation_id TEXT, title TEXT, preview TEXT, "
                     "last_modified_time, workspace_uris TEXT);"
                     "INSERT INTO conversation_summaries VALUES ('conv-summary', '', '', 1, '[\"" +
                         home.workspace().string() + "\"]');"
                     "INSERT INTO conversation_summaries VALUES ('conv-other', '', '', 1, NULL);"
                     "INSERT INTO conversation_summaries VALUES ('conv-history', '', '', 1, 'not json');");
  // The rows with a NULL or non-JSON workspace_uris are passed over, and the three sessions still
  // come from the other indexes.
  auto inv = inventory_native_sessions(AgentKind::Agy, home.install(cfg), home.workspace());
  ASSERT_TRUE(inv.ok()) << inv.error().to_string();
  EXPECT_EQ(inv->sessions.size(), 3u);
}

// An index entry must not be able to name a file outside the store.
TEST_F(AntigravitySessions, ConversationIdsWithPathSeparatorsAreIgnored) {
  // A .db file outside the store, which the recent index tries to reach through ../../outside.
  std::ofstream(home.root() / "outside.db") << "x";
  std::ofstream(cfg / "cache" / "last_conversations.json", std::ios::trunc)
      << "{\"" << home.workspace().string() << "\": \"../../outside\"}";
  // The other indexes are removed so that only the bad entry could give a result.
  fs::remove(cfg / "history.jsonl");
  fs::remove(cfg / "conversation_summaries.db");
  EXPECT_FALSE(latest().has_value());
  auto inv = inventory_native_sessions(AgentKind::Agy, home.install(cfg), home.workspace());
  ASSERT_TRUE(inv.ok());
  EXPECT_TRUE(inv->sessions.empty());
  // An id with a slash, or equal to .., is refused.
  EXPECT_FALSE(usable_conversation_id("a/b"));
  EXPECT_FALSE(usable_conversation_id(".."));
  EXPECT_TRUE(usable_conversation_id("c-1"));
}

TEST_F(AntigravitySessions, CorruptRecentIndexFailsTheInventoryOnly) {
  // Unterminated JSON makes the recent index corrupt.
  std::ofstream(cfg / "cache" / "last_conversations.json", std::ios::trunc) << "[1, 2";
  EXPECT_FALSE(inventory_native_sessions(AgentKind::Agy, home.install(cfg), home.workspace()).ok());
  // Discovery passes over the corrupt index and falls to history.
  auto found = latest();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, "conv-history");
}

}  // namespace
}  // namespace qh
