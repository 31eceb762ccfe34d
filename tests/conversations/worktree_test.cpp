/*
 * Tests creating, checking and re-rooting a conversation's git worktree against a real repository
 * made in a sandbox. Each test starts from a fresh store holding one queued turn whose
 * conversation is loaded into `conv_`. `create` runs the worktree creation with the fixture's
 * store and stop flag, and `stored` reloads the conversation so a test sees what was persisted
 * rather than the in-memory copy. The cases cover success, refusals that leave nothing behind,
 * storage replaced by symbolic links, imported roots, git failures, cancellation and skill paths.
 */
#include "conversations/worktree.h"

#include <gtest/gtest.h>

#include <fstream>

#include "conversations/conversation_store.h"
#include "core/text.h"
#include "support/conversation_rows.h"
#include "support/run_binary.h"
#include "task_store/task_store.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

class WorktreeTest : public ::testing::Test {
 protected:
  // The root is canonicalised so that paths built from it compare equal to the resolved paths the
  // worktree code returns and records.
  void SetUp() override {
    root_ = fs::canonical(sandbox_.dir().path());
    project_ = root_ / "project";
    sandbox_.git_init(project_);
    store_dir_ = test::make_store_dir(root_ / "data");
    test::QueuedTurn t;
    t.workspace = project_;
    test::queue_turn(store_dir_, t);
    store_ = std::move(task_store_open_at(store_dir_)).value();
    conv_ = std::move(conversation_load(store_, t.id)).value();
  }
  // The layout every test expects: one directory per conversation id under
  // `conversation-worktrees` in the store directory.
  fs::path expected_path() const { return store_dir_ / "conversation-worktrees" / conv_.id; }
  // Runs git with the sandbox's environment inside the project; a nonzero exit fails the test but
  // stdout is still returned.
  std::string git(const std::vector<std::string>& args) {
    test::RunOptions o;
    o.program = "/usr/bin/git";
    o.args = args;
    o.env = sandbox_.env;
    o.cwd = project_;
    auto r = test::run_process(o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  // The fixture's `stop_` flag is passed through, so a test can set it before calling to cancel
  // git.
  Result<fs::path> create(const fs::path& project) {
    return conversation_worktree_create(conv_, project, store_dir_, store_, stop_);
  }
  Conversation stored() { return std::move(conversation_load(store_, conv_.id)).value(); }

  test::Sandbox sandbox_;
  fs::path root_, project_, store_dir_;
  TaskStore store_;
  Conversation conv_;
  std::atomic<bool> stop_{false};
};

// A successful creation returns the expected path, checks out HEAD's files there, makes the
// container private, records worktree, branch and base commit, and passes verification.
TEST_F(WorktreeTest, CreatesTheWorktreeOnItsBranchFromHead) {
  auto made = create(project_);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_EQ(*made, expected_path());
  EXPECT_TRUE(fs::exists(*made / "README.md"));
  // Masking with 0777 keeps only the permission bits, so the container must be exactly owner-only.
  EXPECT_EQ(test::file_mode(store_dir_ / "conversation-worktrees") & 0777, 0700u);
  const Conversation c = stored();
  EXPECT_EQ(c.worktree, made->string());
  EXPECT_EQ(c.branch, "quillhart/conversation/" + conv_.id);
  // git prints the commit with a trailing newline, hence the trim before comparing with the
  // recorded base head.
  EXPECT_EQ(c.base_head, std::string(trim(git({"rev-parse", "HEAD"}))));
  auto verified = conversation_worktree_verify(store_dir_, c);
  ASSERT_TRUE(verified.ok()) << verified.error().to_string();
}

// The container directory's absence shows the repository-root check runs before anything is
// created.
TEST_F(WorktreeTest, SubfolderWorkspaceIsRefusedAndNothingIsMade) {
  fs::create_directories(project_ / "sub");
  auto made = create(project_ / "sub");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "Choose a repository root for conversation mode");
  EXPECT_FALSE(fs::exists(store_dir_ / "conversation-worktrees"));
}

// A pre-existing directory at the target is left with its contents, and the stored record does not
// name it.
TEST_F(WorktreeTest, LeftoverDirectoryIsNeverOverwritten) {
  fs::create_directories(expected_path());
  std::ofstream(expected_path() / "keep.txt") << "mine";
  auto made = create(project_);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "Conversation worktree already exists; no files were overwritten");
  EXPECT_TRUE(fs::exists(expected_path() / "keep.txt"));
  EXPECT_FALSE(stored().worktree.has_value());
}

// First a symbolic link at the container blocks creation; then, after a real creation, moving the
// container and linking it back is caught by verification.
TEST_F(WorktreeTest, ReplacedStorageIsRefusedOnCreationAndVerification) {
  fs::create_directories(root_ / "elsewhere");
  fs::create_symlink(root_ / "elsewhere", store_dir_ / "conversation-worktrees");
  auto made = create(project_);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "Conversation storage was replaced");

  // Removes only the link, so the next creation starts with no container at all.
  fs::remove(store_dir_ / "conversation-worktrees");
  ASSERT_TRUE(create(project_).ok());
  fs::rename(store_dir_ / "conversation-worktrees", root_ / "moved");
  fs::create_symlink(root_ / "moved", store_dir_ / "conversation-worktrees");
  auto verified = conversation_worktree_verify(store_dir_, stored());
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().message(), "Conversation worktree was replaced by a symbolic link");
}

// Verification refuses, in turn: a recorded path other than the expected one, a link at the path,
// a missing path (reported through its ENOENT error), and a regular file.
TEST_F(WorktreeTest, VerificationRefusals) {
  ASSERT_TRUE(create(project_).ok());
  Conversation c = stored();

  Conversation other = c;
  other.worktree = (root_ / "somewhere").string();
  auto moved = conversation_worktree_verify(store_dir_, other);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(), "Conversation worktree location changed");

  fs::rename(expected_path(), root_ / "aside");
  fs::create_symlink(root_ / "aside", expected_path());
  auto linked = conversation_worktree_verify(store_dir_, c);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message(), "Conversation worktree was replaced by a symbolic link");

  // Removing the link leaves the directory it pointed to in place.
  fs::remove(expected_path());
  auto missing = conversation_worktree_verify(store_dir_, c);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_error(), ENOENT);

  std::ofstream(expected_path()) << "a file";
  auto file = conversation_worktree_verify(store_dir_, c);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "Conversation worktree is unavailable");
}

// An imported conversation's worktree lives under the root recorded for it in
// `workflow_artifacts`; verification accepts it there, then refuses when that root becomes a link
// ("changed") or is reached through a linked parent ("moved").
TEST_F(WorktreeTest, ImportedConversationIsVerifiedUnderItsRecordedRoot) {
  const fs::path old_root = root_ / "old-store";
  fs::create_directories(old_root / "conversation-worktrees" / conv_.id);
  test::store_exec(store_dir_,
                   "CREATE TABLE workflow_artifacts(kind TEXT NOT NULL, id TEXT NOT NULL, root TEXT NOT NULL, "
                   "PRIMARY KEY(kind, id))");
  // The row maps kind `conversation` and this id to the old store root the worktree was recorded
  // under.
  test::store_exec(store_dir_, "INSERT INTO workflow_artifacts(kind,id,root) VALUES('conversation','" + conv_.id +
                                   "','" + old_root.string() + "')");
  Conversation c = conv_;
  c.worktree = (old_root / "conversation-worktrees" / conv_.id).string();
  auto verified = conversation_worktree_verify(store_dir_, c);
  ASSERT_TRUE(verified.ok()) << verified.error().to_string();

  fs::rename(old_root, root_ / "old-store-real");
  fs::create_symlink(root_ / "old-store-real", old_root);
  auto changed = conversation_worktree_verify(store_dir_, c);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message(), "Imported artifact storage changed");

  // The root itself is a directory, but reached through a link above it.
  fs::remove(old_root);
  fs::create_directories(root_ / "real-parent");
  fs::rename(root_ / "old-store-real", root_ / "real-parent" / "old-store");
  fs::create_symlink(root_ / "real-parent", root_ / "linked-parent");
  // The update has no condition; it changes the single row inserted above.
  test::store_exec(store_dir_, "UPDATE workflow_artifacts SET root='" + (root_ / "linked-parent/old-store").string() + "'");
  auto moved = conversation_worktree_verify(store_dir_, c);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(), "Imported artifact storage moved");
}

// git refuses the branch, which already exists: nothing is made at the path,
// so the record must not keep naming it.
TEST_F(WorktreeTest, FailedGitLeavesARecordTheNextTurnCanUse) {
  // Creating the branch first makes git refuse to create it again for the worktree.
  git({"branch", "quillhart/conversation/" + conv_.id});
  auto made = create(project_);
  ASSERT_FALSE(made.ok());
  // `rfind` at position 0 is a prefix check; git's own text follows the fixed prefix.
  EXPECT_EQ(made.error().message().rfind("Git could not prepare this run: ", 0), 0u) << made.error().message();
  const Conversation c = stored();
  EXPECT_FALSE(c.worktree.has_value());
  EXPECT_FALSE(c.branch.has_value());
  EXPECT_FALSE(c.base_head.has_value());
  // The fixture's in-memory conversation is left unchanged as well.
  EXPECT_FALSE(conv_.worktree.has_value());
}

TEST_F(WorktreeTest, StopFlagEndsGit) {
  // Set before the call, so creation reports cancellation; the message is the same one used for
  // exceeding the time limit.
  stop_ = true;
  auto made = create(project_);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "Worktree preparation was cancelled or exceeded its time limit");
}

// Skill paths under the project are mapped to the same relative path in the worktree; paths
// outside it are kept, and a project skill missing from HEAD is refused.
TEST_F(WorktreeTest, SkillsAreRerootedIntoTheWorktree) {
  fs::create_directories(project_ / "skills/lint");
  std::ofstream(project_ / "skills/lint/SKILL.md") << "# lint\n";
  git({"add", "skills"});
  git({"commit", "-q", "-m", "skill"});
  // Written after the commit, so this skill exists on disk but not in HEAD or the worktree.
  fs::create_directories(project_ / "skills/draft");
  std::ofstream(project_ / "skills/draft/SKILL.md") << "# draft\n";
  auto worktree = create(project_);
  ASSERT_TRUE(worktree.ok());

  TaskRevision r = conv_.revision;
  r.config.skills = {{"a", "lint", (project_ / "skills/lint/SKILL.md").string()}, {"b", "out", "/opt/skills/x.md"}};
  auto moved = conversation_reroot_skills(r, project_, *worktree);
  ASSERT_TRUE(moved.ok()) << moved.error().to_string();
  EXPECT_EQ(moved->config.skills[0].path, (*worktree / "skills/lint/SKILL.md").string());
  EXPECT_EQ(moved->config.skills[1].path, "/opt/skills/x.md");
  // The input revision is unchanged: rerooting returns a new revision.
  EXPECT_EQ(r.config.skills[0].path, (project_ / "skills/lint/SKILL.md").string());

  r.config.skills = {{"c", "draft", (project_ / "skills/draft/SKILL.md").string()}};
  auto uncommitted = conversation_reroot_skills(r, project_, *worktree);
  ASSERT_FALSE(uncommitted.ok());
  EXPECT_EQ(uncommitted.error().message(),
            "Attached project skill is absent from committed HEAD; commit it before starting a conversation");
}

}  // namespace
}  // namespace qh
