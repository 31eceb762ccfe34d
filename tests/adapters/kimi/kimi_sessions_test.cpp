/*
 * Tests the Kimi inventory, which lists a workspace's sessions from buckets under the store's
 * sessions folder; each bucket is named by the MD5 of a work path. A session is either a directory
 * or a single .jsonl file, and the work_dirs entries in kimi.json decide which buckets belong to
 * the workspace. The inventory returns the workspace's sessions and, separately, the set of every
 * known transcript path. find_latest_native_session picks the newest of the listed sessions.
 */
#include "adapters/kimi/kimi_sessions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "adapters/agent_fixture.h"
#include "adapters/latest_session.h"
#include "adapters/session_inventory.h"
#include "adapters/shared/timestamps.h"
#include "core/hash.h"
#include "core/text.h"
#include "support/log_capture.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBucket = "c736d23c70795e92e0c9a98be56e6d2f";  // MD5 of "~/proj"

class KimiSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = home.install_store("kimi");
    sessions = cfg / "sessions";
  }
  Result<SessionInventory> inventory() { return inventory_kimi_sessions(cfg, home.workspace()); }
  test::AgentHome home;
  fs::path cfg, sessions;
};

TEST_F(KimiSessions, ListsTheWorkspaceAcrossBothLayouts) {
  // Dates the main transcript to 1700000000, so the later time recorded in the session's state
  // decides updated_at.
  test::set_mtime(sessions / kBucket / "dir-sess" / "agents" / "main" / "wire.jsonl", 1700000000);
  auto inv = inventory();
  ASSERT_TRUE(inv.ok()) << inv.error().to_string();
  std::map<std::string, SessionRef> by_id;
  for (const auto& s : inv->sessions) by_id[s.id] = s;
  std::vector<std::string> ids;
  for (const auto& s : inv->sessions) ids.push_back(s.id);
  // Ids come sorted; child-sess is not among the sessions, although its transcript is still a
  // known path.
  EXPECT_EQ(ids, (std::vector<std::string>{"dir-sess", "file-sess", "foreign-cwd", "foreign-transcript",
                                           "indexed-wd"}));

  const SessionRef& dir = by_id["dir-sess"];
  EXPECT_EQ(dir.native_path, sessions / kBucket / "dir-sess" / "agents" / "main" / "wire.jsonl");
  EXPECT_EQ(dir.title, "Custom title");
  // The state's time (2030) is later than the transcript's.
  EXPECT_EQ(dir.updated_at, parse_timestamp_text("2030-01-01T00:00:00Z"));
  EXPECT_FALSE(by_id["file-sess"].title.has_value());
  EXPECT_FALSE(by_id["foreign-cwd"].title.has_value());  // empty custom_title wins over title
  EXPECT_EQ(by_id["foreign-transcript"].title, "From session-meta");

  // Every transcript file of a directory session is a known path, not only the main one.
  for (const char* p : {"agents/main/wire.jsonl", "context.jsonl", "wire.jsonl"}) {
    EXPECT_TRUE(inv->paths.count(sessions / kBucket / "dir-sess" / p)) << p;
  }
  EXPECT_TRUE(inv->paths.count(sessions / kBucket / "child-sess" / "context.jsonl"));
  // Files in foreign buckets are known paths too, including the session that the index hides.
  EXPECT_TRUE(inv->paths.count(sessions / "foreignbucket" / "foreign-file.jsonl"));
  EXPECT_TRUE(inv->paths.count(sessions / "foreignbucket" / "hidden-by-index" / "context.jsonl"));
}

TEST_F(KimiSessions, LaterTranscriptTimeWins) {
  const fs::path t = sessions / "foreignbucket" / "foreign-cwd" / "context.jsonl";
  test::set_mtime(t, 1700000000);  // state says 1 second after the epoch
  auto found = find_latest_native_session(AgentKind::Kimi, home.install(cfg), home.workspace());
  ASSERT_TRUE(found.has_value());
  // Discovery still picks dir-sess, whose time is in 2030.
  EXPECT_EQ(found->id, "dir-sess");  // 2030
  auto inv = inventory();
  ASSERT_TRUE(inv.ok());
  for (const auto& s : inv->sessions) {
    if (s.id == "foreign-cwd") {
      // The transcript's 1700000000 wins over the state's earlier time.
      EXPECT_EQ(s.updated_at, (SessionTime{1700000000, 0}));
    }
  }
}

TEST_F(KimiSessions, NoSessionsDirectoryIgnoresACorruptIndex) {
  // Without a sessions folder the listing is empty, and the corrupt kimi.json doesn't fail it.
  fs::remove_all(sessions);
  std::ofstream(cfg / "kimi.json", std::ios::trunc) << "{corrupt";
  auto inv = inventory();
  ASSERT_TRUE(inv.ok());
  EXPECT_TRUE(inv->sessions.empty());
  EXPECT_TRUE(inv->paths.empty());
}

TEST_F(KimiSessions, CorruptWorkDirectoriesFailTheListing) {
  std::ofstream(cfg / "kimi.json", std::ios::trunc) << "{corrupt";
  // With the sessions folder present, a corrupt kimi.json fails the inventory.
  EXPECT_FALSE(inventory().ok());
  test::LogCapture log;
  EXPECT_FALSE(find_latest_native_session(AgentKind::Kimi, home.install(cfg), home.workspace()).has_value());
  // The lookup that finds nothing names the store and what went wrong.
  EXPECT_EQ(log.debug_records().size(), 1u) << log.dump();
  EXPECT_EQ(log.count_with({"no Kimi session found in " + display_path(cfg)}), 1u) << log.dump();
}

TEST_F(KimiSessions, WorkDirectoryOnlyCountsForLocalOrUnspecifiedKaos) {
  // kimi.json lists the workspace's absolute path with kaos "ssh": that
  // bucket's file sessions are known files, not the workspace's sessions.
  const fs::path bucket = sessions / md5_hex(home.workspace().string());
  fs::create_directories(bucket);
  std::ofstream(bucket / "remote-sess.jsonl") << "{}\n";
  auto listed = [&] {
    auto inv = inventory();
    EXPECT_TRUE(inv.ok());
    EXPECT_TRUE(inv->paths.count(bucket / "remote-sess.jsonl"));
    for (const auto& s : inv->sessions) {
      if (s.id == "remote-sess") return true;
    }
    return false;
  };
  // With the store's own kimi.json, remote-sess is a known path but not a listed session.
  EXPECT_FALSE(listed());
  // A kaos value that isn't a string, here 5, counts as unspecified, so the bucket joins the
  // workspace.
  std::ofstream(cfg / "kimi.json", std::ios::trunc)
      << R"({"work_dirs": [{"path": ")" << home.workspace().string() << R"(", "kaos": 5}]})";
  EXPECT_TRUE(listed());
}

}  // namespace
}  // namespace qh
