// The commit of admitted paths on a real repository: what a provider left
// in the workspace, case by case, and the handoff receipt it settles.

#include <gtest/gtest.h>

#include "handoff/ledger.h"
#include "maintenance/job/driver_fixture.h"
#include "maintenance/job/git_ops.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// Runs commit_admitted_paths on a real repository that DriverTest prepares with a job already
// admitted, and checks how it judges the workspace a provider left. SetUp takes the regression
// artifact digest of the base checkout once, so each case can detect edits to the regression
// tests. The sh helper plays the provider by running a shell script in the repository with the
// sandbox environment. The receipt helpers write and read handoff entries in the workspace ledger
// while holding its lock. Each case checks the returned variant, CommittedFix or StepFailure,
// along with the run state, HEAD and the ledger statuses.
class CommitStepTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    admit();
    run_.job_id = job_.job_id;
    // The digest is taken before any case touches files, so it describes the base regression tests
    // that later cases compare against.
    auto digest = regression_artifact_digest(repo_, contract_.regression_test_paths);
    ASSERT_TRUE(digest.ok());
    artifact_ = *digest;
  }

  void sh(const std::string& script_text) {
    RunOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script_text};
    o.cwd = repo_;
    o.env = sb_.env;
    // An ASSERT inside this helper only returns from the helper, so the calling test keeps running
    // after a failed script, and stderr is shown in the report.
    const RunResult r = run_process(o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // A handoff receipt of this workspace, written to its ledger.
  LedgerEntry receipt(bool automatic, uint64_t ts) {
    LedgerEntryInit init;
    init.source_agent = "codex";
    init.target_agent = "claude";
    init.workspace = repo_.string();
    LedgerEntry entry = ledger_entry_new(init);
    // auto_ and ts are set after construction, replacing whatever values ledger_entry_new gave
    // them.
    entry.auto_ = automatic;
    entry.ts = ts;
    auto lock = ledger_lock(repo_);
    EXPECT_TRUE(lock.ok());
    // If the lock fails, the entry is still returned but is never written, and the test is already
    // marked failed.
    if (lock.ok()) {
      EXPECT_TRUE(ledger_append_entry(*lock, repo_, entry).ok());
    }
    return entry;
  }

  std::vector<LedgerEntry> receipts() {
    auto lock = ledger_lock(repo_);
    EXPECT_TRUE(lock.ok());
    // A lock failure gives an empty list instead of stopping, so callers then see no receipts.
    auto entries = lock.ok() ? ledger_read_entries(*lock, repo_) : Result<std::vector<LedgerEntry>>(AppError("lock"));
    return entries.ok() ? *entries : std::vector<LedgerEntry>{};
  }

  JobRunState run_;
  std::string artifact_;
};

TEST_F(CommitStepTest, JudgesWhatTheProviderLeft) {
  struct Row {
    std::string name;
    std::string provider_did;
    std::string failure;  // empty: committed
    std::optional<FailureCategory> category;
  };
  std::string many;
  // Creates 65 distinct new files, one more than the 64-path limit stated in the expected message.
  for (int i = 0; i < 65; ++i) many += "echo x > src/f" + std::to_string(i) + ".txt; ";
  // Each row pairs a provider script with its expected outcome: committed when failure is empty,
  // otherwise an exact detail and category. A move into src is judged by its source in docs, and a
  // committed move is caught by a different check than an uncommitted one, which is why the two
  // messages differ.
  const std::vector<Row> rows = {
      {"admitted edit", "echo fixed > src/app.txt", "", std::nullopt},
      {"only untracked outside", "echo note > notes.txt", "the provider finished without changing an admitted path",
       FailureCategory::ProviderFailure},
      {"tracked outside", "echo fixed > src/app.txt; echo x >> docs/guide.txt",
       "tracked change docs/guide.txt is outside the admitted paths", FailureCategory::PolicyViolation},
      {"moved in from outside", "git mv docs/guide.txt src/guide.txt",
       "tracked change docs/guide.txt is outside the admitted paths", FailureCategory::PolicyViolation},
      {"committed move from outside",
       "git mv docs/guide.txt src/guide.txt && git -c user.name=p -c user.email=p@x commit -qm move",
       "Changed path is outside the admitted scope", FailureCategory::PolicyViolation},
      {"own commit", "echo fixed > src/app.txt && git add -A && git -c user.name=p -c user.email=p@x commit -qm own",
       "", std::nullopt},
      {"empty commit", "git -c user.name=p -c user.email=p@x commit -q --allow-empty -m nothing",
       "A patch must contain 1–64 changed paths", FailureCategory::PolicyViolation},
      {"65 paths", many, "A patch must contain 1–64 changed paths", FailureCategory::PolicyViolation},
      {"regression test changed", "echo fixed > src/app.txt; echo weaker > tests/check.txt",
       "the provider changed the regression test", FailureCategory::PolicyViolation},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The forced checkout puts HEAD back at base_ and drops tracked changes, including a commit
    // made by the previous row, and clean then removes its untracked files and directories.
    sb_.git({"checkout", "-q", "-f", base_}, repo_);
    sb_.git({"clean", "-qfd"}, repo_);
    sh(row.provider_did);
    // Run state is rebuilt for each row so that head_sha and steps from one row do not carry over
    // into the next.
    run_ = JobRunState{};
    run_.job_id = job_.job_id;
    auto r = commit_admitted_paths(ctx_, run_, artifact_);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    if (row.failure.empty()) {
      ASSERT_TRUE(std::holds_alternative<CommittedFix>(*r)) << std::get<StepFailure>(*r).detail;
      EXPECT_EQ(std::get<CommittedFix>(*r).head_sha, git_head());
      EXPECT_EQ(run_.head_sha, git_head());
      // The plain edit and the provider's own commit must both leave exactly src/app.txt changed
      // against base.
      EXPECT_EQ(trim_nl(sb_.git({"diff", "--name-only", base_, "HEAD"}, repo_)), "src/app.txt");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<StepFailure>(*r));
    const StepFailure& f = std::get<StepFailure>(*r);
    EXPECT_EQ(f.detail, row.failure);
    EXPECT_EQ(f.category, row.category);
    EXPECT_EQ(f.step, "commit");
  }
}

TEST_F(CommitStepTest, OutsideChangesStageNothingAndUntrackedFilesStay) {
  // One admitted edit is mixed with a tracked change outside the scope and an untracked file.
  sh("echo fixed > src/app.txt; echo x >> docs/guide.txt; echo note > notes.txt");
  auto r = commit_admitted_paths(ctx_, run_, artifact_);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::holds_alternative<StepFailure>(*r));
  EXPECT_EQ(git_head(), base_);
  // HEAD stays at base and the index is empty, so nothing was staged before the outside change was
  // found.
  EXPECT_EQ(trim_nl(sb_.git({"diff", "--cached", "--name-only"}, repo_)), "");
  EXPECT_TRUE(fs::exists(repo_ / "notes.txt"));
  // With no handoff in this run, the first step line records that the handoff settlement was
  // skipped.
  EXPECT_EQ(step_lines(run_.steps).front(), "handoff skip the first provider finished");
}

TEST_F(CommitStepTest, SettlesTheLatestAutomaticReceiptOfAResumedRun) {
  // Two automatic handoff receipts of the same second: the later line wins.
  const LedgerEntry first = receipt(true, 1'700'000'000);
  const LedgerEntry second = receipt(true, 1'700'000'000);
  sh("echo fixed > src/app.txt");
  run_.resumed = true;
  // The run is marked resumed with one handoff and no handoff_receipt set, so the step must find
  // the receipt in the ledger itself.
  run_.handoffs = 1;
  auto r = commit_admitted_paths(ctx_, run_, artifact_);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(std::holds_alternative<CommittedFix>(*r));
  EXPECT_EQ(run_.handoff_receipt, second.id);
  EXPECT_NE(first.id, second.id);
  for (const auto& e : receipts()) {
    // The settled receipt becomes Launched after the commit and the other one stays Prepared.
    EXPECT_EQ(e.status.state, e.id == second.id ? LedgerState::Launched : LedgerState::Prepared) << e.id;
  }
}

TEST_F(CommitStepTest, AnUnchangedBaseFailsTheReceipt) {
  // A manual receipt that the run names directly.
  const LedgerEntry entry = receipt(false, 1'700'000'000);
  run_.handoff_receipt = entry.id;
  // No script runs first, so HEAD still equals base.
  auto r = commit_admitted_paths(ctx_, run_, artifact_);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(std::holds_alternative<StepFailure>(*r));
  const auto entries = receipts();
  ASSERT_EQ(entries.size(), 1u);
  // The one existing entry is marked failed with the reason, and no new entry is appended.
  EXPECT_EQ(entries.front().status, LedgerStatus::failed("the provider left the base commit unchanged"));
}

TEST(RegressionArtifact, DigestsContentsInOrderWithLengths) {
  TempDir tmp;
  std::ofstream(tmp / "a") << "one";
  std::ofstream(tmp / "b") << "two";
  // c holds the same bytes as a, and empty holds none.
  std::ofstream(tmp / "c") << "one";
  std::ofstream(tmp / "empty");
  const auto ab = regression_artifact_digest(tmp.path(), {"a", "b"});
  const auto ba = regression_artifact_digest(tmp.path(), {"b", "a"});
  const auto cb = regression_artifact_digest(tmp.path(), {"c", "b"});
  ASSERT_TRUE(ab.ok() && ba.ok() && cb.ok());
  // The order of paths changes the digest, but file names are not part of it, so c then b matches
  // a then b.
  EXPECT_NE(*ab, *ba);
  EXPECT_EQ(*ab, *cb);
  // An empty file still adds its eight-byte zero length.
  EXPECT_EQ(*regression_artifact_digest(tmp.path(), {"empty"}), sha256_hex(std::string(8, '\0')));
  // One unreadable path fails the whole digest, and the error names that path as it was given.
  auto missing = regression_artifact_digest(tmp.path(), {"a", "gone/test.py"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "could not read regression artifact gone/test.py");
}

TEST(GitOutput, StatusLinesAndNameLists) {
  struct Row {
    std::string line;
    std::vector<std::string> paths;
  };
  for (const auto& row : std::vector<Row>{{" M src/a.py", {"src/a.py"}},
                                          {"?? new file.txt", {"new file.txt"}},
                                          {"R  old.py -> new.py", {"old.py", "new.py"}},
                                          {"?? \"quoted name\"", {"quoted name"}}}) {
    auto paths = git_status_porcelain_paths(row.line);
    ASSERT_TRUE(paths.ok()) << row.line;
    EXPECT_EQ(*paths, row.paths) << row.line;
  }
  // Here a status followed only by a space fails as well.
  for (std::string_view bad : {"M", "?? ", "\xC3\xA9 x"}) {
    auto r = git_status_porcelain_paths(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "broken git status");
  }
  // A trailing carriage return is stripped, empty lines are dropped and a last line without a
  // newline is kept, so "a\r\n\nb\nc" gives a, b, c.
  EXPECT_EQ(git_output_lines("a\r\n\nb\nc"), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace qh::test
