/*
 * Checks how the Hermes adapter lists sessions from the cache file hermes/sessions.json in its
 * config directory. Sessions are reported only when the cache's host matches the configured SSH
 * lane's host. Each session takes the cache file as native_path and the workspace as cwd, and the
 * cache file alone makes up the inventory's path set. The fixture store supplies a lane and a
 * cache for the build-box host.
 */
#include "adapters/hermes/hermes_sessions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "adapters/agent_fixture.h"
#include "adapters/latest_session.h"
#include "adapters/session_inventory.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

class HermesSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = home.install_store("hermes");
    cache = cfg / "hermes" / "sessions.json";
  }
  Result<SessionInventory> inventory() {
    return inventory_native_sessions(AgentKind::Hermes, home.install(cfg), home.workspace());
  }
  test::AgentHome home;
  fs::path cfg, cache;
};

TEST_F(HermesSessions, CachedSessionsOfTheConfiguredHostInCacheOrder) {
  auto inv = inventory();
  ASSERT_TRUE(inv.ok()) << inv.error().to_string();
  std::vector<std::string> ids;
  for (const auto& s : inv->sessions) ids.push_back(s.id);
  // Order follows the cache file, while the latest-session lookup returns the third entry.
  EXPECT_EQ(ids, (std::vector<std::string>{"20260101_101010_abc", "20260102_101010_def", "20260103_101010_ghi"}));
  EXPECT_EQ(inv->sessions[0].title, "Deploy fix");
  EXPECT_FALSE(inv->sessions[1].title.has_value());
  EXPECT_EQ(inv->sessions[2].updated_at, (SessionTime{1700000300, 0}));
  EXPECT_EQ(inv->sessions[0].native_path, cache);
  EXPECT_EQ(inv->sessions[0].cwd, home.workspace());
  EXPECT_EQ(inv->paths, SessionPathSet{cache});
  auto found = find_latest_native_session(AgentKind::Hermes, home.install(cfg), home.workspace());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, "20260103_101010_ghi");
}

TEST_F(HermesSessions, CacheOfAnotherHostOrWithoutALaneListsNothing) {
  // A lane to another host empties the list, but the cache still counts as a scanned path;
  // removing hermes.toml empties it too.
  std::ofstream(cfg / "hermes.toml", std::ios::trunc) << "[ssh]\nhost = \"g\"\n";
  auto inv = inventory();
  ASSERT_TRUE(inv.ok());
  EXPECT_TRUE(inv->sessions.empty());
  EXPECT_EQ(inv->paths, SessionPathSet{cache});
  fs::remove(cfg / "hermes.toml");
  inv = inventory();
  ASSERT_TRUE(inv.ok());
  EXPECT_TRUE(inv->sessions.empty());
}

TEST_F(HermesSessions, MissingAndCorruptCaches) {
  // A missing cache is neither an error nor a path; text that is not JSON gives a corrupt-cache
  // error naming the file.
  fs::remove(cache);
  auto inv = inventory();
  ASSERT_TRUE(inv.ok());
  EXPECT_TRUE(inv->paths.empty());
  std::ofstream(cache) << "not json";
  inv = inventory();
  ASSERT_FALSE(inv.ok());
  EXPECT_EQ(inv.error().message(), "corrupt Hermes session cache at " + cache.string());
}

// The cache is read as text: bytes that are not UTF-8, or a directory in its
// place, cannot be read, which is not the same fault as a cache that does
// not parse.
TEST_F(HermesSessions, UnreadableCachesAreReadFailures) {
  std::ofstream(cache, std::ios::trunc) << "{\"host\": \"build-\xff\"}";
  auto inv = inventory();
  ASSERT_FALSE(inv.ok());
  EXPECT_EQ(inv.error().message(), "could not read " + cache.string());
  fs::remove(cache);
  fs::create_directory(cache);
  inv = inventory();
  ASSERT_FALSE(inv.ok());
  EXPECT_EQ(inv.error().message(), "could not read " + cache.string());
}

TEST_F(HermesSessions, LongTitlesAreCut) {
  // A 300-character title keeps its first 200 characters, followed by a space and the truncation
  // marker.
  std::ofstream(cache, std::ios::trunc) << R"({"host": "build-box", "sessions": [{"id": "a", "title": ")"
                                        << std::string(300, 't') << R"("}]})";
  auto inv = inventory();
  ASSERT_TRUE(inv.ok());
  EXPECT_EQ(*inv->sessions[0].title, std::string(200, 't') + " \xE2\x80\xA6[truncated]");
}

}  // namespace
}  // namespace qh
