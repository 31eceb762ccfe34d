// A maintenance run's workspace helpers: the workspace lock, the stop test,
// worker ids, the branch test and the git runner.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <string>

#include "maintenance/job/handoff_package.h"
#include "maintenance/workspace/maintenance_workspace.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

TEST(WorkspaceLock, OneHolderAtATimeForEverySpellingOfThePath) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  fs::create_directories(tmp / "ws");
  // Two spellings of one folder: the real path and a symlink to it.
  fs::create_directory_symlink(tmp / "ws", tmp / "ws-link");
  auto first = maintenance_workspace_lock(home, tmp / "ws");
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(first->has_value());
  // The lock folder and its parent are created readable by the owner only.
  EXPECT_EQ(file_mode(home / "maintenance-work" / "locks"), 0700u);
  EXPECT_EQ(file_mode(home / "maintenance-work"), 0700u);
  // The lock is already held through the other spelling. Busy comes back as an empty optional
  // inside an ok Result, not as an error.
  auto through_link = maintenance_workspace_lock(home, tmp / "ws-link");
  ASSERT_TRUE(through_link.ok());
  EXPECT_FALSE(through_link->has_value());
  (*first)->release();
  auto after = maintenance_workspace_lock(home, tmp / "ws-link");
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->has_value());
  // One lock file, named after the canonical path.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(home / "maintenance-work" / "locks")) {
    ++files;
    // Both spellings share one lock file with a fixed 29-character name, which shows the path was
    // made canonical before the name was derived.
    EXPECT_EQ(e.path().filename().string().size(), 24u + 5u);
    EXPECT_EQ(file_mode(e.path()), 0600u);
  }
  EXPECT_EQ(files, 1u);
  // A path that does not exist is hashed as given.
  auto missing = maintenance_workspace_lock(home, tmp / "nowhere");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->has_value());
}

TEST(WorkspaceLock, ALockFileThatIsALinkIsRefused) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  auto probe = maintenance_workspace_lock(home, tmp / "ws");
  ASSERT_TRUE(probe.ok());
  // The probe creates the lock file only so the test can learn its name. The file is then replaced
  // by a symlink to a regular file.
  fs::path lock_file = fs::directory_iterator(home / "maintenance-work" / "locks")->path();
  (*probe)->release();
  fs::remove(lock_file);
  tmp.write("target", "");
  fs::create_symlink(tmp / "target", lock_file);
  auto refused = maintenance_workspace_lock(home, tmp / "ws");
  ASSERT_FALSE(refused.ok());
  // The open refuses to go through the link and fails, instead of locking the link's target.
  EXPECT_EQ(refused.error().message(), "open the workspace lock");
}

TEST(StopTest, CancelWinsOverTheDeadline) {
  StopToken stop = StopToken::with_flag();
  // With no deadline, and then with one an hour away, the check passes.
  EXPECT_TRUE(job_deadline_passed(stop).ok());
  stop.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_TRUE(job_deadline_passed(stop).ok());
  stop.request_cancel();
  // Cancelling turns the check into an error; stopped_of reads its payload, which gives the
  // Cancelled reason.
  auto cancelled = job_deadline_passed(stop);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().to_string(), "the job was cancelled");
  ASSERT_NE(stopped_of(cancelled.error()), nullptr);
  EXPECT_EQ(stopped_of(cancelled.error())->reason, StopReason::Cancelled);
  StopToken late = StopToken::with_flag();
  // A deadline that has already been reached counts as passed and reports the Deadline reason.
  late.deadline = std::chrono::steady_clock::now();
  auto deadline = job_deadline_passed(late);
  ASSERT_FALSE(deadline.ok());
  EXPECT_EQ(deadline.error().to_string(), "the job ran past its deadline");
  EXPECT_EQ(stopped_of(deadline.error())->reason, StopReason::Deadline);
}

TEST(WorkerId, ProcessIdAndTwelveHexDigits) {
  const std::string id = maintenance_worker_id_new();
  const std::string prefix = "maint-" + std::to_string(::getpid()) + "-";
  ASSERT_EQ(id.rfind(prefix, 0), 0u) << id;
  const std::string rest = id.substr(prefix.size());
  EXPECT_EQ(rest.size(), 12u);
  EXPECT_EQ(rest.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  // A second call gives a different id, so the hex part is not derived from the pid alone.
  EXPECT_NE(maintenance_worker_id_new(), id);
}

TEST(CheckoutOnBranch, BranchAndCommitMustBothMatch) {
  Sandbox sb;
  sb.git_init(sb.work());
  // rev-parse prints the hash and a newline; substr keeps the 40 hex characters.
  const std::string head = sb.git({"rev-parse", "HEAD"}, sb.work()).substr(0, 40);
  EXPECT_TRUE(maintenance_checkout_on_branch(sb.work(), "main", head));
  EXPECT_FALSE(maintenance_checkout_on_branch(sb.work(), "other", head));
  EXPECT_FALSE(maintenance_checkout_on_branch(sb.work(), "main", std::string(40, 'a')));
  // A detached HEAD fails even at the right commit, because no branch is checked out. A folder
  // that is not a checkout also gives false, not an error.
  sb.git({"checkout", "-q", "--detach"}, sb.work());
  EXPECT_FALSE(maintenance_checkout_on_branch(sb.work(), "main", head));
  EXPECT_FALSE(maintenance_checkout_on_branch(sb.dir() / "not-a-checkout", "main", head));
}

TEST(MaintenanceGit, FailureNamesTheArgumentsAndStandardError) {
  TempDir tmp;
  // An empty folder has no repository, so git fails. The error joins the arguments and appends
  // git's stderr, which starts with fatal:.
  auto failed = maintenance_git_run(tmp.path(), {"rev-parse", "--verify", "HEAD"});
  ASSERT_FALSE(failed.ok());
  const std::string text = failed.error().to_string();
  EXPECT_EQ(text.rfind("git rev-parse --verify HEAD failed: fatal: ", 0), 0u) << text;
  auto version = maintenance_git_run(tmp.path(), {"--version"});
  ASSERT_TRUE(version.ok()) << version.error().to_string();
  // The same runner passes stdout back on success.
  EXPECT_EQ(version->out.rfind("git version ", 0), 0u);
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A worktree an agent has edited may carry repository settings that run
// programs: a filesystem monitor and a post-checkout hook, both writing a
// marker. The program's own git runs in it never start them.
TEST(MaintenanceGit, RepositoryHooksAndFilesystemMonitorNeverRun) {
  Sandbox sb;
  sb.git_init(sb.work());
  const fs::path worktree = sb.dir() / "agent-worktree";
  sb.git({"worktree", "add", "-q", "-b", "agent", worktree.string()}, sb.work());
  const fs::path marker = sb.dir() / "marker";
  const fs::path monitor = sb.dir() / "fsmonitor.sh";
  const fs::path hook = sb.work() / ".git" / "hooks" / "post-checkout";
  // Each script appends its own file name to the marker, so the marker shows which of them ran.
  for (const fs::path& p : {monitor, hook}) {
    write_text(p, "#!/bin/sh\necho " + p.filename().string() + " >> '" + marker.string() + "'\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  // The monitor is set in the main repository's config and the hook sits in its .git/hooks, so
  // both apply inside the linked worktree.
  sb.git({"config", "core.fsmonitor", monitor.string()}, sb.work());
  write_text(worktree / "edited.txt", "agent edit\n");

  // A changed-paths read and a checkout are the operations that would start the monitor and the
  // post-checkout hook.
  auto changed = worktree_changed_paths(worktree);
  ASSERT_TRUE(changed.ok()) << changed.error().to_string();
  EXPECT_EQ(*changed, std::vector<std::string>{"edited.txt"});
  auto checkout = maintenance_git_run(worktree, {"checkout", "-q", "-b", "handoff"});
  ASSERT_TRUE(checkout.ok()) << checkout.error().to_string();
  const std::string head = sb.git({"rev-parse", "HEAD"}, worktree).substr(0, 40);
  EXPECT_TRUE(maintenance_checkout_on_branch(worktree, "handoff", head));
  // No marker file exists, so neither program ran during the runner's own git calls.
  EXPECT_FALSE(fs::exists(marker));

  // The fixture is live: git on its own runs both programs.
  const std::string plain = "cd '" + worktree.string() + "' && git status --porcelain >/dev/null 2>&1 && "
                            "git checkout -q -b plain >/dev/null 2>&1";
  // Plain git under the same settings must run both programs. Otherwise the missing marker above
  // would prove nothing.
  ASSERT_EQ(std::system(plain.c_str()), 0);
  std::ifstream in(marker);
  const std::string ran((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(ran.find("fsmonitor.sh"), std::string::npos) << ran;
  EXPECT_NE(ran.find("post-checkout"), std::string::npos) << ran;
}

}  // namespace
}  // namespace qh::test
