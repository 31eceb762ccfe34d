/*
 * Checks the Kilo adapter, which reads sessions from a SQLite database: kilo.db in the store by
 * default, or the file named by KILO_DB. SetUp unsets KILO_DB so the prepared database is used.
 * ids() runs an inventory and returns its ids in order, recording a failure instead of aborting
 * when the inventory errors.
 */
#include "adapters/shared/kilo_sessions.h"

#include <gtest/gtest.h>

#include "adapters/agent_fixture.h"
#include "adapters/latest_session.h"
#include "adapters/session_inventory.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

class KiloSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unset before installing, so an inherited value can't point the adapter at another database.
    home.set_env("KILO_DB", std::nullopt);
    cfg = home.install_store("kilo");
  }
  std::vector<std::string> ids() {
    auto inv = inventory_native_sessions(AgentKind::Kilo, home.install(cfg), home.workspace());
    EXPECT_TRUE(inv.ok()) << inv.error().to_string();
    std::vector<std::string> out;
    if (inv.ok()) {
      for (const auto& s : inv->sessions) out.push_back(s.id);
    }
    return out;
  }
  test::AgentHome home;
  fs::path cfg;
};

TEST_F(KiloSessions, TopLevelSessionsNewestFirst) {
  // Inventory order is newest first, and only top-level sessions appear.
  EXPECT_EQ(ids(), (std::vector<std::string>{"kilo-new", "kilo-old"}));
  auto found = find_latest_native_session(AgentKind::Kilo, home.install(cfg), home.workspace());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, "kilo-new");
  EXPECT_EQ(found->title, "New task");
  EXPECT_EQ(found->native_path, cfg / "kilo.db");
  EXPECT_EQ(found->updated_at, (SessionTime{1700000900, 0}));
}

TEST_F(KiloSessions, DatabaseVariable) {
  home.set_env("KILO_DB", ":memory:");
  // A fresh in-memory database has no session table, yet the inventory still succeeds, with
  // nothing in it.
  EXPECT_TRUE(ids().empty());
  fs::create_directories(cfg / "sub");
  fs::rename(cfg / "kilo.db", cfg / "sub" / "other.db");
  // A relative value resolves against the store directory.
  home.set_env("KILO_DB", "sub/other.db");
  EXPECT_EQ(ids().size(), 2u);
  home.set_env("KILO_DB", (cfg / "sub" / "other.db").string());
  EXPECT_EQ(ids().size(), 2u);
  home.set_env("KILO_DB", "");
  // An empty value does not name a file, so the default path is used again.
  EXPECT_TRUE(ids().empty());  // back to <cfg>/kilo.db, which is gone now
}

TEST_F(KiloSessions, RowWithANullDirectoryIsSkippedNotFatal) {
  fs::remove(cfg / "kilo.db");
  test::build_sqlite(cfg / "kilo.db",
                     "CREATE TABLE session (id TEXT, title TEXT, time_updated INTEGER, directory TEXT, parent_id TEXT);"
                     "INSERT INTO session VALUES ('a', NULL, 5, '" + home.workspace().string() + "', NULL);"
                     "INSERT INTO session VALUES ('b', 't', 6, NULL, NULL);");
  // 'b' has no directory and is skipped, while 'a' keeps its place despite a NULL title.
  EXPECT_EQ(ids(), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace qh
