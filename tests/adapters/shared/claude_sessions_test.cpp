#include "adapters/shared/claude_sessions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "adapters/agent_fixture.h"
#include "adapters/latest_session.h"
#include "adapters/session_inventory.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

class ClaudeSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = home.install_store("claude");
    enc = cfg / "projects" / encode_claude_project_dir(home.workspace());
    test::set_mtime(enc / "sess-main.jsonl", 1700000300);
    test::set_mtime(enc / "no-session-id.jsonl", 1700000200);
    test::set_mtime(cfg / "projects" / "-elsewhere" / "sess-elsewhere.jsonl", 1700000100);
    test::set_mtime(cfg / "projects" / "-home-other" / "sess-other.jsonl", 1700000900);
  }
  test::AgentHome home;
  fs::path cfg;
  fs::path enc;
};

TEST_F(ClaudeSessions, EncodesEveryOtherCharacterAsOneDash) {
  EXPECT_EQ(encode_claude_project_dir("/Users/me/my.app"), "-Users-me-my-app");
  EXPECT_EQ(encode_claude_project_dir("/a/\xC3\xA9_b"), "-a---b");
}

TEST_F(ClaudeSessions, NewestSessionOfTheWorkspace) {
  auto found = find_latest_native_session(AgentKind::Claude, home.install(cfg), home.workspace());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, "sess-main");
  EXPECT_EQ(found->native_path, enc / "sess-main.jsonl");
  EXPECT_EQ(found->cwd, home.workspace());
  EXPECT_EQ(found->updated_at, (SessionTime{1700000300, 0}));
  EXPECT_FALSE(found->title.has_value());

  // A line with cwd but no sessionId names the session after its file.
  test::set_mtime(enc / "no-session-id.jsonl", 1700000400);
  EXPECT_EQ(find_latest_native_session(AgentKind::Claude, home.install(cfg), home.workspace())->id, "no-session-id");

  // A session of another project directory whose cwd names the workspace counts too.
  test::set_mtime(cfg / "projects" / "-elsewhere" / "sess-elsewhere.jsonl", 1700000500);
  EXPECT_EQ(find_latest_native_session(AgentKind::Claude, home.install(cfg), home.workspace())->id, "sess-elsewhere");
}

// Among sessions of equal time, the workspace's own project directory is
// tried before the others.
TEST_F(ClaudeSessions, OwnProjectDirectoryWinsATie) {
  test::set_mtime(cfg / "projects" / "-elsewhere" / "sess-elsewhere.jsonl", 1700000300);
  EXPECT_EQ(find_latest_native_session(AgentKind::Claude, home.install(cfg), home.workspace())->id, "sess-main");
}

// The workspace's own project directory may be a link (it is followed, as
// the directory looked up by name); links anywhere else in the store are not.
TEST_F(ClaudeSessions, OwnProjectDirectoryMayBeALinkOthersAreNotFollowed) {
  const fs::path moved = home.root() / "moved-project";
  fs::rename(enc, moved);
  fs::create_directory_symlink(moved, enc);
  auto found = find_latest_native_session(AgentKind::Claude, home.install(cfg), home.workspace());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, "sess-main");
  EXPECT_EQ(found->native_path, enc / "sess-main.jsonl");

  // A newer session reached only through a link in another project is never read.
  const fs::path outside = home.root() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "sneaky.jsonl") << "{\"cwd\":\"" << home.workspace().string()
                                          << "\",\"sessionId\":\"sneaky\"}\n";
  test::set_mtime(outside / "sneaky.jsonl", 1900000000);
  fs::create_directory_symlink(outside, cfg / "projects" / "-linked");
  fs::create_symlink(outside / "sneaky.jsonl", cfg / "projects" / "-elsewhere" / "sneaky.jsonl");
  EXPECT_EQ(find_latest_native_session(AgentKind::Claude, home.install(cfg), home.workspace())->id, "sess-main");
}

TEST_F(ClaudeSessions, CwdLineBeyondTheFirst256KiBIsNotSeen) {
  const std::string filler = "{\"type\":\"note\",\"text\":\"" + std::string(300000, 'x') + "\"}\n";
  const fs::path far = enc / "far.jsonl";
  std::ofstream(far) << filler << "{\"cwd\":\"" << home.workspace().string() << "\",\"sessionId\":\"far\"}\n";
  test::set_mtime(far, 1800000000);
  const fs::path near = enc / "near.jsonl";
  std::ofstream(near) << "{\"type\":\"note\"}\n{\"cwd\":\"" << home.workspace().string() << "\",\"sessionId\":\"near\"}\n";
  test::set_mtime(near, 1700000900);
  EXPECT_EQ(find_latest_native_session(AgentKind::Claude, home.install(cfg), home.workspace())->id, "near");
  auto inv = inventory_native_sessions(AgentKind::Claude, home.install(cfg), home.workspace());
  ASSERT_TRUE(inv.ok());
  EXPECT_TRUE(inv->paths.count(far));
  for (const auto& s : inv->sessions) EXPECT_NE(s.id, "far");
}

TEST_F(ClaudeSessions, InventoryListsTheWorkspaceAndRecordsEveryTranscript) {
  fs::create_symlink(enc / "sess-main.jsonl", enc / "linked.jsonl");
  auto inv = inventory_native_sessions(AgentKind::Claude, home.install(cfg), home.workspace());
  ASSERT_TRUE(inv.ok()) << inv.error().to_string();
  std::vector<std::string> ids;
  for (const auto& s : inv->sessions) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"no-session-id", "sess-elsewhere", "sess-main"}));
  const SessionPathSet expected = {
      enc / "sess-main.jsonl",
      enc / "no-session-id.jsonl",
      cfg / "projects" / "-elsewhere" / "sess-elsewhere.jsonl",
      cfg / "projects" / "-home-other" / "sess-other.jsonl",
  };
  // Too deep, not a transcript, and the link: none of them.
  EXPECT_EQ(inv->paths, expected);
}

// A transcript dated before 1970 (a restored backup, a clock gone wrong)
// must still give a reference the daemon can store in its binding.
TEST_F(ClaudeSessions, TranscriptDatedBefore1970GivesAStorableReference) {
  test::set_mtime(enc / "sess-main.jsonl", -86400);
  auto inv = inventory_native_sessions(AgentKind::Claude, home.install(cfg), home.workspace());
  ASSERT_TRUE(inv.ok());
  for (const SessionRef& s : inv->sessions) {
    if (s.id != "sess-main") continue;
    EXPECT_EQ(s.updated_at, session_time_epoch());
    EXPECT_TRUE(session_ref_to_json(s).ok());
  }
}

TEST_F(ClaudeSessions, MissingStoreIsEmptyNotAnError) {
  auto inv = inventory_native_sessions(AgentKind::Claude, home.install(home.root() / "nothing"), home.workspace());
  ASSERT_TRUE(inv.ok());
  EXPECT_TRUE(inv->sessions.empty());
  EXPECT_TRUE(inv->paths.empty());
  EXPECT_FALSE(find_latest_native_session(AgentKind::Claude, home.install(home.root() / "nothing"), home.workspace()));
}

TEST_F(ClaudeSessions, UnreadableProjectDirectoryFailsTheInventory) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  fs::permissions(cfg / "projects" / "-home-other", fs::perms::none);
  auto inv = inventory_native_sessions(AgentKind::Claude, home.install(cfg), home.workspace());
  ASSERT_FALSE(inv.ok());
  EXPECT_EQ(inv.error().message(), "could not inventory provider sessions");
  // Discovery passes over what it cannot read.
  EXPECT_TRUE(find_latest_native_session(AgentKind::Claude, home.install(cfg), home.workspace()).has_value());
}

}  // namespace
}  // namespace qh
