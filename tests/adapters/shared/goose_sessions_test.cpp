#include "adapters/shared/goose_sessions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "adapters/agent_fixture.h"
#include "adapters/latest_session.h"
#include "adapters/session_inventory.h"
#include "adapters/shared/timestamps.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

class GooseSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = home.install_store("goose");
    listing = cfg / "session-list.json";
    // Gives the fallback file a known time, so the fallback test has a dated candidate when the
    // listing fails.
    test::set_mtime(cfg / "sessions" / "goose-fallback.jsonl", 1700000100);
  }
  AgentInstall with(const std::map<std::string, std::string>& vars) {
    return home.install(cfg, home.standin("goose", vars));
  }
  test::AgentHome home;
  fs::path cfg;
  fs::path listing;
};

TEST_F(GooseSessions, InventoryKeepsTheWorkspaceEntries) {
  const fs::path log = home.root() / "goose.log";
  auto inv = inventory_native_sessions(
      AgentKind::Goose, with({{"STANDIN_SESSION_LIST", listing.string()}, {"STANDIN_LOG", log.string()}}),
      home.workspace());
  ASSERT_TRUE(inv.ok()) << inv.error().to_string();
  ASSERT_EQ(inv->sessions.size(), 2u);
  EXPECT_EQ(inv->sessions[0].id, "goose-meta");
  // A session can point at the shared database rather than at a file of its own, as goose-meta
  // does.
  EXPECT_EQ(inv->sessions[0].native_path, cfg / "sessions.db");
  EXPECT_EQ(inv->sessions[0].updated_at, (SessionTime{1700000000, 0}));
  EXPECT_EQ(inv->sessions[1].id, "goose-newest");
  EXPECT_EQ(inv->sessions[1].native_path, cfg / "sessions" / "goose-newest.jsonl");
  // Sessions found through the listing add nothing to the inventory's path set.
  EXPECT_TRUE(inv->paths.empty());
  // The full inventory asks for up to 100000 entries of the workspace, while the latest lookup
  // below asks for only 20.
  EXPECT_EQ(test::read_all(log),
            "session list --format json --working_dir " + home.workspace().string() + " --limit 100000\n");
}

TEST_F(GooseSessions, LatestTakesTheFirstAcceptedListingEntry) {
  const fs::path log = home.root() / "goose.log";
  auto found = find_latest_native_session(
      AgentKind::Goose, with({{"STANDIN_SESSION_LIST", listing.string()}, {"STANDIN_LOG", log.string()}}),
      home.workspace());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, "goose-newest");
  // The time comes from the listing's text timestamp, read by the same rule as
  // parse_timestamp_text.
  EXPECT_EQ(found->updated_at, *parse_timestamp_text("2026-01-05T10:00:00Z"));
  EXPECT_NE(test::read_all(log).find("--limit 20"), std::string::npos);
}

TEST_F(GooseSessions, FailedListingFallsBackToTheSessionFiles) {
  for (const auto& vars : std::vector<std::map<std::string, std::string>>{
           {{"STANDIN_SESSION_LIST", listing.string()}, {"STANDIN_LIST_EXIT", "1"}},
           {{"STANDIN_MODE", "fail"}},
       }) {
    auto found = find_latest_native_session(AgentKind::Goose, with(vars), home.workspace());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->id, "goose-fallback");
    EXPECT_EQ(found->native_path, cfg / "sessions" / "goose-fallback.jsonl");
  }
}

TEST_F(GooseSessions, InventoryErrors) {
  const fs::path notjson = home.root() / "notjson";
  std::ofstream(notjson) << "goose is thinking...";
  const fs::path noarray = home.root() / "noarray";
  std::ofstream(noarray) << R"({"items": []})";
  const fs::path noid = home.root() / "noid";
  std::ofstream(noid) << R"([{"working_dir": ")" << home.workspace().string() << R"("}])";
  // Unlike the latest lookup, the inventory has no fallback, and each broken listing fails it with
  // a fixed message. The four cases are a nonzero exit, text that is not JSON, JSON that is not an
  // array, and an entry without an id.
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"STANDIN_SESSION_LIST", listing.string()}, {"STANDIN_LIST_EXIT", "1"}},
       "Goose could not list persisted sessions"},
      {{{"STANDIN_SESSION_LIST", notjson.string()}}, "invalid Goose session inventory"},
      {{{"STANDIN_SESSION_LIST", noarray.string()}}, "missing Goose session inventory"},
      {{{"STANDIN_SESSION_LIST", noid.string()}}, "Goose session has no native ID"},
  };
  for (const auto& [vars, message] : cases) {
    auto inv = inventory_native_sessions(AgentKind::Goose, with(vars), home.workspace());
    ASSERT_FALSE(inv.ok()) << message;
    EXPECT_EQ(inv.error().to_string(), message);
  }
}

TEST_F(GooseSessions, ListingOfTheRequestedSizeIsRefusedAsTruncated) {
  // The inventory requests 100000 entries, so a listing of exactly that many may have been cut
  // short and is refused, while one fewer passes. Empty objects are accepted, so the count alone
  // decides here.
  for (int count : {99999, 100000}) {
    const fs::path big = home.root() / ("big" + std::to_string(count));
    {
      std::ofstream out(big);
      out << "[";
      for (int i = 0; i < count; ++i) out << (i ? "," : "") << "{}";
      out << "]";
    }
    auto inv = inventory_native_sessions(AgentKind::Goose, with({{"STANDIN_SESSION_LIST", big.string()}}),
                                         home.workspace());
    if (count == 99999) {
      EXPECT_TRUE(inv.ok());
    } else {
      ASSERT_FALSE(inv.ok());
      EXPECT_EQ(inv.error().to_string(), "Goose session inventory was truncated");
    }
  }
}

TEST_F(GooseSessions, EntryTimes) {
  const fs::path times = home.root() / "times";
  const std::string ws = home.workspace().string();
  // Four entries cover the time rule: whole seconds, the same instant in milliseconds, a
  // fractional value, and a negative one.
  std::ofstream(times) << "[{\"id\":\"secs\",\"cwd\":\"" << ws << "\",\"modified\":1700000000},"
                       << "{\"id\":\"millis\",\"cwd\":\"" << ws << "\",\"modified\":1700000000000},"
                       << "{\"id\":\"frac\",\"cwd\":\"" << ws << "\",\"modified\":1.5,\"updated_at\":\"1700000001\"},"
                       << "{\"id\":\"neg\",\"cwd\":\"" << ws << "\",\"modified\":-5}]";
  auto inv = inventory_native_sessions(AgentKind::Goose, with({{"STANDIN_SESSION_LIST", times.string()}}),
                                       home.workspace());
  ASSERT_TRUE(inv.ok()) << inv.error().to_string();
  std::map<std::string, SessionTime> by_id;
  for (const auto& s : inv->sessions) by_id[s.id] = s.updated_at;
  EXPECT_EQ(by_id["secs"], (SessionTime{1700000000, 0}));
  EXPECT_EQ(by_id["millis"], by_id["secs"]);
  // modified 1.5 is not accepted as a time, so the string updated_at of 1700000001 supplies it.
  EXPECT_EQ(by_id["frac"], (SessionTime{1700000001, 0}));
  // A negative time clamps to the epoch rather than dropping the entry.
  EXPECT_EQ(by_id["neg"], session_time_epoch());
}

}  // namespace
}  // namespace qh
