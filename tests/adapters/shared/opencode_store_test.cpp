/*
 * Checks the OpenCode adapter, which reads the workspace's sessions from the opencode.db SQLite
 * store. Tests build small databases with test::build_sqlite. They show that the older session
 * table alone is enough and that damaged rows are skipped with one log record each. They also show
 * that a file that isn't SQLite fails the inventory, leaves the latest lookup empty with a single
 * debug record, and creates no side files.
 */
#include "adapters/shared/opencode_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "adapters/agent_fixture.h"
#include "adapters/latest_session.h"
#include "adapters/session_inventory.h"
#include "core/text.h"
#include "support/log_capture.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

TEST(OpenCodeStore, ReadsBothTablesOnceEach) {
  test::AgentHome home;
  const fs::path cfg = home.install_store("opencode");
  auto inv = inventory_native_sessions(AgentKind::OpenCode, home.install(cfg), home.workspace());
  ASSERT_TRUE(inv.ok()) << inv.error().to_string();
  ASSERT_EQ(inv->sessions.size(), 2u);
  EXPECT_EQ(inv->sessions[0].id, "ses_a");
  // ses_a has no title, so title stays unset.
  EXPECT_FALSE(inv->sessions[0].title.has_value());
  EXPECT_EQ(inv->sessions[0].updated_at, (SessionTime{1700000000, 0}));
  EXPECT_EQ(inv->sessions[1].id, "ses_b");
  EXPECT_EQ(inv->sessions[1].title, "Newer session");
  EXPECT_EQ(inv->sessions[1].native_path, cfg / "opencode.db");
  // Sessions read from the database add nothing to the path set, and each native_path is the
  // database file itself.
  EXPECT_TRUE(inv->paths.empty());

  auto found = find_latest_native_session(AgentKind::OpenCode, home.install(cfg), home.workspace());
  ASSERT_TRUE(found.has_value());
  // ses_b, at 1700000500, is newer than ses_a, at 1700000000, even though the inventory lists
  // ses_a first.
  EXPECT_EQ(found->id, "ses_b");
  EXPECT_EQ(found->updated_at, (SessionTime{1700000500, 0}));
}

TEST(OpenCodeStore, OnlyTheOldTableIsEnough) {
  test::AgentHome home;
  const fs::path cfg = home.root() / "oc";
  fs::create_directories(cfg);
  // A database holding just this session table still yields sessions.
  test::build_sqlite(cfg / "opencode.db",
                     "CREATE TABLE session (id TEXT, title TEXT, time_updated INTEGER, directory TEXT);"
                     "INSERT INTO session VALUES ('x', 't', 5, '" + home.workspace().string() + "');");
  auto found = find_latest_native_session(AgentKind::OpenCode, home.install(cfg), home.workspace());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, "x");
}

// One damaged row must not cost every other session (and with them handoffs
// and daemon bindings).
TEST(OpenCodeStore, RowWithANullColumnIsSkippedNotFatal) {
  test::AgentHome home;
  const fs::path cfg = home.root() / "oc";
  fs::create_directories(cfg);
  const std::string ws = home.workspace().string();
  // One good row and four damaged ones: a NULL directory, a NULL id, a NULL time, and a time
  // stored as text.
  test::build_sqlite(cfg / "opencode.db",
                     "CREATE TABLE session (id TEXT, title TEXT, time_updated INTEGER, directory TEXT);"
                     "INSERT INTO session VALUES ('good', 't', 5, '" + ws + "');"
                     "INSERT INTO session VALUES ('no-dir', 't', 9, NULL);"
                     "INSERT INTO session VALUES (NULL, 't', 9, '" + ws + "');"
                     "INSERT INTO session VALUES ('no-time', 't', NULL, '" + ws + "');"
                     "INSERT INTO session VALUES ('text-time', 't', 'soon', '" + ws + "');");
  // Capture starts before the inventory, so every skip record is counted.
  test::LogCapture log;
  auto inv = inventory_native_sessions(AgentKind::OpenCode, home.install(cfg), home.workspace());
  ASSERT_TRUE(inv.ok()) << inv.error().to_string();
  ASSERT_EQ(inv->sessions.size(), 1u);
  EXPECT_EQ(inv->sessions[0].id, "good");
  // Each damaged row says it was passed over.
  EXPECT_EQ(log.count_with({"session row of " + display_path(cfg / "opencode.db") + " passed over"}), 4u) << log.dump();
}

TEST(OpenCodeStore, StoreThatIsNotADatabaseFails) {
  test::AgentHome home;
  const fs::path cfg = home.root() / "oc";
  fs::create_directories(cfg);
  // Plain text at the database path, which SQLite rejects as not a database.
  std::ofstream(cfg / "opencode.db") << "this is not a database, just text that is long enough to have a header";
  auto inv = inventory_native_sessions(AgentKind::OpenCode, home.install(cfg), home.workspace());
  ASSERT_FALSE(inv.ok());
  // Capture starts only here, so records from the failing inventory above are not counted.
  test::LogCapture log;
  EXPECT_FALSE(find_latest_native_session(AgentKind::OpenCode, home.install(cfg), home.workspace()).has_value());
  // The lookup that finds nothing says why.
  EXPECT_EQ(log.debug_records().size(), 1u) << log.dump();
  EXPECT_EQ(log.count_with({display_path(cfg / "opencode.db"), "file is not a database"}), 1u) << log.dump();
  // Nothing was created beside it.
  EXPECT_FALSE(fs::exists(cfg / "opencode.db-journal"));
  EXPECT_FALSE(fs::exists(cfg / "opencode.db-wal"));
}

}  // namespace
}  // namespace qh
