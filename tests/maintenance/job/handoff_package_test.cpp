// The handoff package on a real worktree, job store and ledger: what the
// next agent receives, the evidence kept, the receipt, the job's moves, and
// the packages that are refused.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "maintenance/policy/policy_fixture.h"
#include "maintenance/job/bundle.h"
#include "core/hash.h"
#include "core/text.h"
#include "handoff/ledger.h"
#include "maintenance/job_store/job_store_fixture.h"
#include "maintenance/job/handoff_package.h"
#include "support/run_binary.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// Each test starts with a job moved through Running to LimitDetected. The context holds a Claude
// and a Codex lane with no readiness checks, and the request hands over from Codex to Claude after
// a usage limit, with three session references.
class HandoffPackageTest : public JobStoreTest {
 protected:
  void SetUp() override {
    JobStoreTest::SetUp();
    // A git repository in the work directory gives the package a worktree to list changes from and
    // the ledger a place to live.
    sb_.git_init(sb_.work());
    job_ = create();
    JobLease l = lease(job_);
    move_to(l, JobState::Running);
    ASSERT_TRUE(job_store_transition_job(store(), l, JobState::LimitDetected, JobTransition{}, kT0).ok());
    ctx_.provider_lanes = {ProviderLane{AgentKind::Claude, {}}, ProviderLane{AgentKind::Codex, {}}};
    ctx_.lease = l;
    ctx_.store = &store();
    ctx_.job_id = job_.job_id;
    ctx_.workspace = sb_.work();
    ctx_.evidence_dir = home() / "maintenance-evidence" / job_.job_id;
    ctx_.policy = sample_policy();
    ctx_.contract = sample_contract();
    run_.job_id = job_.job_id;
    run_.job_attempt = 1;
    run_.state = JobState::LimitDetected;
    request_.from = AgentKind::Codex;
    request_.to = AgentKind::Claude;
    // The prompt's reset sentence and the refusal detail render this reset value.
    request_.outcome = ProviderOutcome{ProviderOutcomeKind::ProviderLimit, "usage limit", 1800000000};
    request_.last_report = "I changed src/app.py and the test still fails.";
    // Two Codex sessions are listed, and the receipt's source session is the later one,
    // codex-session-2, not old-session.
    request_.sessions = {
        {AgentKind::Codex, "old-session"}, {AgentKind::Claude, "c-1"}, {AgentKind::Codex, "codex-session-2"}};
  }

  fs::path handoffs() const { return ctx_.evidence_dir / "handoffs"; }

  // On success the result holds either the prompt text or a StepFailure for a refused package;
  // stopped runs come back as an error.
  Result<TurnPackage> build() { return build_turn_package(ctx_, run_, request_); }

  std::string built_prompt() {
    auto built = build();
    EXPECT_TRUE(built.ok()) << built.error().to_string();
    // A refusal or an error becomes "", so tests can simply assert a non-empty prompt.
    if (!built.ok() || !std::holds_alternative<std::string>(*built)) return "";
    return std::get<std::string>(*built);
  }

  std::vector<LedgerEntry> receipts() {
    // Ledger entries are read while holding the ledger lock for the worktree.
    auto lock = ledger_lock(sb_.work());
    EXPECT_TRUE(lock.ok());
    auto entries = ledger_read_entries(*lock, sb_.work());
    EXPECT_TRUE(entries.ok());
    return entries.ok() ? *entries : std::vector<LedgerEntry>{};
  }

  Sandbox sb_;
  JobRecord job_;
  MaintenanceRunContext ctx_;
  JobRunState run_;
  HandoffRequest request_;
};

TEST_F(HandoffPackageTest, PackagesKeepsEvidenceRecordsAReceiptAndResumes) {
  const std::string prompt = built_prompt();
  ASSERT_FALSE(prompt.empty());
  // rfind with position 0 matches only at the start, so this checks a prefix.
  EXPECT_EQ(prompt.rfind("You are continuing a Quillhart maintenance job that another coding agent started in this "
                         "worktree.",
                         0),
            0u);
  const std::string doc_start = "Do not commit; Quillhart commits the result.\n\n# Quillhart handoff for job " +
                                job_.job_id +
                                "\n\ncodex stopped: codex reported its own usage limit, which resets at "
                                "2027-01-15 08:00 UTC. Continue the same job as claude in this "
                                "worktree.\n\n## Task contract\n\n";
  EXPECT_NE(prompt.find(doc_start), std::string::npos) << prompt.substr(0, 800);
  const std::string contract = *maintenance_contract_to_json(ctx_.contract, ctx_.policy);
  // The fence marker uses the first 16 hex digits of the contract JSON's sha256, so it changes
  // whenever the contract text does.
  const std::string marker = "QUILLHART-CONTRACT-" + sha256_hex(contract).substr(0, 16);
  EXPECT_NE(prompt.find("<<<" + marker + "\n" + contract + "\n" + marker + ">>>\n\n## Constraints\n\n"),
            std::string::npos);
  // These pieces come from the sample policy and contract. Nothing has been recorded yet, so
  // reproduction, checks and changed files show placeholders, and references list every session in
  // request order.
  for (const std::string& piece : {
           std::string("- Read any file in this worktree; change only files under the admitted paths: src, "
                       "tests/test_bug.py.\n"),
           std::string("- Do not change the regression test: tests/test_bug.py.\n"),
           std::string("- Pinned `reproduce`: `/usr/bin/python3 -m pytest tests/test_bug.py`\n"
                       "- Pinned `unit`: `/usr/bin/make test`\n\n## Acceptance criteria\n\n"
                       "- The reproduction passes.\n\n## Reproduction\n\n- (not recorded)\n\n"
                       "## Checks already run\n\n- (none run yet)\n\n## Changed files\n\n- (none recorded)\n\n"
                       "## What codex reported last\n\nI changed src/app.py and the test still fails.\n\n"
                       "## Next action\n\nContinue the fix from the current state of this worktree."),
           std::string("## References\n\n- Worktree: " + sb_.work().string() +
                       "\n- codex: old-session\n- claude: c-1\n- codex: codex-session-2"),
       }) {
    EXPECT_NE(prompt.find(piece), std::string::npos) << piece;
  }

  // Evidence: the prompt and its record, numbered from 1.
  EXPECT_EQ(read_all(handoffs() / "handoff-1.md"), prompt);
  EXPECT_EQ(file_mode(handoffs() / "handoff-1.md"), 0600u);
  EXPECT_EQ(file_mode(handoffs()), 0700u);
  EXPECT_EQ(file_mode(ctx_.evidence_dir), 0700u);
  auto records = maintenance_handoffs_load(ctx_.evidence_dir);
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 1u);
  const HandoffRecord& r = (*records)[0];
  EXPECT_EQ(r.attempt, 1u);
  EXPECT_EQ(r.from, "codex");
  EXPECT_EQ(r.to, "claude");
  EXPECT_EQ(r.category, "provider_limit");
  // The record's digest is of the exact prompt text, and the receipt's prompt_sha256 must match
  // it.
  EXPECT_EQ(r.package_sha256, sha256_hex(prompt));
  EXPECT_FALSE(r.summary_truncated);

  // The receipt.
  const auto entries = receipts();
  ASSERT_EQ(entries.size(), 1u);
  const LedgerEntry& e = entries[0];
  EXPECT_EQ(e.source_agent, "codex");
  // The source session is the last Codex entry in the request.
  EXPECT_EQ(e.source_session, "codex-session-2");
  EXPECT_EQ(e.target_agent, "claude");
  EXPECT_EQ(e.handoff_path, (handoffs() / "handoff-1.md").string());
  EXPECT_EQ(e.prompt_sha256, r.package_sha256);
  EXPECT_EQ(e.fidelity, "engine-package");
  EXPECT_EQ(e.limitations, std::vector<std::string>{"Engine handoff: the task contract in full; codex's last report "
                                                    "redacted and cut to 4,000 bytes."});
  EXPECT_TRUE(e.auto_);
  // The run keeps the ledger entry's id as its handoff receipt.
  EXPECT_EQ(run_.handoff_receipt, e.id);

  // The job moved on to claude, one handoff counted, with its note.
  const JobRecord job = get(job_);
  EXPECT_EQ(job.state, JobState::Resumed);
  EXPECT_EQ(job.current_provider, "claude");
  EXPECT_EQ(job.handoff_count, 1u);
  EXPECT_EQ(run_.handoffs, 1u);
  EXPECT_EQ(run_.state, JobState::Resumed);
  const auto evs = events(job_);
  ASSERT_GE(evs.size(), 3u);
  // The last three events are the packaging note, the record summary as a Note, and the resume
  // onto Claude.
  EXPECT_EQ(evs[evs.size() - 3].detail, "packaging the redacted handoff codex -> claude");
  EXPECT_EQ(evs[evs.size() - 2].detail, handoff_record_summary(r));
  EXPECT_EQ(evs[evs.size() - 2].kind, JobEventKind::Note);
  EXPECT_EQ(evs.back().detail, "claude continues from codex's handoff");
  ASSERT_FALSE(run_.steps.empty());
  EXPECT_EQ(run_.steps.back().detail, "ledger " + e.id + " codex -> claude; package sha256 " + r.package_sha256);
}

TEST_F(HandoffPackageTest, TheReportIsRedactedAndCut) {
  // The report holds a secret assignment, a bearer header and 5000 x's, so redaction and the
  // 4000-byte cut both apply.
  request_.last_report = "token=abcdefgh1234\nAuthorization: Bearer abcdefgh12345\n" + std::string(5000, 'x');
  const std::string prompt = built_prompt();
  ASSERT_FALSE(prompt.empty());
  // Still sent: the markers of the first pass are no secrets.
  EXPECT_EQ(prompt.find("abcdefgh1234"), std::string::npos);
  EXPECT_NE(prompt.find("token=[REDACTED]\nAuthorization: [REDACTED]\n"), std::string::npos);
  const size_t report = prompt.find("## What codex reported last\n\n");
  const size_t next = prompt.find("\n\n## Next action");
  ASSERT_NE(report, std::string::npos);
  // 29 is the length of "## What codex reported last\n\n", so shown is the report body alone.
  const std::string shown = prompt.substr(report + 29, next - report - 29);
  // The cut body is at most 4000 bytes plus the marker that ends it.
  EXPECT_LE(shown.size(), 4000u + kTruncationMarker.size());
  EXPECT_TRUE(shown.ends_with(kTruncationMarker)) << shown.substr(shown.size() - 40);
  auto records = maintenance_handoffs_load(ctx_.evidence_dir);
  ASSERT_TRUE(records.ok());
  const HandoffRecord& r = (*records)[0];
  EXPECT_TRUE(r.summary_truncated);
  // The record counts one secret assignment and at least one auth header.
  EXPECT_EQ(r.summary_redactions.at("secret_assignment"), 1u);
  EXPECT_GE(r.summary_redactions.at("auth_header"), 1u);
  EXPECT_NE(handoff_record_summary(r).find("; previous report cut to 4000 bytes"), std::string::npos);
}

TEST_F(HandoffPackageTest, ChangedFilesLeaveOutQuillhartState) {
  // An untracked source file, a file under .quillhart and a staged rename. The rename lists both
  // the old and the new name, and the .quillhart file is left out.
  sb_.dir().write("work/src/new.py", "x");
  sb_.dir().write("work/.quillhart/notes", "x");
  sb_.git({"mv", "README.md", "READ.md"}, sb_.work());
  const std::string prompt = built_prompt();
  EXPECT_NE(prompt.find("## Changed files\n\n- README.md\n- READ.md\n- src/new.py\n\n"), std::string::npos)
      << prompt.substr(prompt.find("## Changed files"), 120);
  EXPECT_EQ(prompt.find("- .quillhart/"), std::string::npos);
}

TEST_F(HandoffPackageTest, RecordedReproductionIsShown) {
  CheckRun base;
  base.exit_code = 1;
  // stdout is blank, so the shown line is the first non-empty stderr line, and exit 1 reads as
  // failed.
  base.stdout_text = "\n  \n";
  base.stderr_text = "\nE   AssertionError: 1 != 2\n";
  run_.base_run = base;
  const std::string prompt = built_prompt();
  EXPECT_NE(prompt.find("## Reproduction\n\n- `/usr/bin/python3 -m pytest tests/test_bug.py`: failed (exit 1): E   "
                        "AssertionError: 1 != 2\n\n"),
            std::string::npos);
}

// Records handoff-1 and handoff-2 exist, and handoff-3 exists only as Markdown. The new package
// skips 3 and takes 4, leaving the leftover untouched.
TEST_F(HandoffPackageTest, NumbersAfterEarlierRecordsAndPastALeftoverCopy) {
  HandoffRecord earlier;
  earlier.from = "claude";
  earlier.to = "codex";
  fs::create_directories(handoffs());
  for (int i = 1; i <= 2; ++i) {
    earlier.at_ms = i;
    ASSERT_TRUE(path_full_fsync(handoffs() / fmt::format("handoff-{}.json", i), *handoff_record_to_json(earlier)).ok());
  }
  // A Markdown copy an interrupted handoff left without its record.
  ASSERT_TRUE(path_full_fsync(handoffs() / "handoff-3.md", "left over").ok());
  ASSERT_FALSE(built_prompt().empty());
  EXPECT_EQ(read_all(handoffs() / "handoff-3.md"), "left over");
  EXPECT_TRUE(fs::exists(handoffs() / "handoff-4.md"));
  EXPECT_TRUE(fs::exists(handoffs() / "handoff-4.json"));
  EXPECT_EQ(receipts()[0].handoff_path, (handoffs() / "handoff-4.md").string());
}

TEST_F(HandoffPackageTest, TheSizeBoundAndARefusedPackage) {
  // The size of a package with a one-byte reference, then one of exactly
  // the bound and one a byte above it, each for a job of its own.
  request_.sessions = {{AgentKind::Codex, "r"}};
  // A one-byte reference gives size base. A reference of 1 + max - base bytes then gives base - 1
  // + 1 + max - base = max exactly, and one more byte gives max + 1, the 524289 in the refusal.
  const size_t base = built_prompt().size();
  ASSERT_GT(base, 0u);
  ASSERT_LT(base, kHandoffPackageMaxBytes);
  // A successful build moves its job and writes that job's evidence, so each size is tried on a
  // new job with its own issue number and evidence directory.
  auto fresh_job = [&] {
    job_ = create(job_.issue_number + 1);
    JobLease l = lease(job_);
    move_to(l, JobState::Running);
    ASSERT_TRUE(job_store_transition_job(store(), l, JobState::LimitDetected, JobTransition{}, kT0).ok());
    ctx_.lease = l;
    ctx_.job_id = job_.job_id;
    ctx_.evidence_dir = home() / "maintenance-evidence" / job_.job_id;
    run_ = JobRunState{};
    run_.job_id = job_.job_id;
    run_.job_attempt = 1;
  };
  fresh_job();
  request_.sessions = {{AgentKind::Codex, std::string(1 + kHandoffPackageMaxBytes - base, 'r')}};
  EXPECT_EQ(built_prompt().size(), kHandoffPackageMaxBytes);

  fresh_job();
  request_.sessions = {{AgentKind::Codex, std::string(2 + kHandoffPackageMaxBytes - base, 'r')}};
  const size_t receipts_before = receipts().size();
  auto refused = build();
  ASSERT_TRUE(refused.ok()) << refused.error().to_string();
  ASSERT_TRUE(std::holds_alternative<StepFailure>(*refused));
  const StepFailure& f = std::get<StepFailure>(*refused);
  // A refused package waits instead of handing over. No handoffs directory or receipt is written,
  // and the job stays in HandingOff with a handoff count of 0.
  EXPECT_EQ(f.target, JobState::WaitingForProvider);
  EXPECT_EQ(f.detail.rfind("The handoff to claude was not sent: handoff package is 524289 bytes, above the "
                           "524288-byte bound.\ncodex reported that its limit resets at 2027-01-15 08:00 UTC.",
                           0),
            0u)
      << f.detail;
  EXPECT_FALSE(fs::exists(handoffs()));
  EXPECT_EQ(receipts().size(), receipts_before);
  ASSERT_TRUE(run_.wait);
  EXPECT_EQ(run_.wait->limited_provider, "codex");
  EXPECT_FALSE(run_.wait->max_handoffs_reached);
  EXPECT_EQ(run_.steps.front().detail.rfind("package refused: handoff package is 524289 bytes", 0), 0u);
  EXPECT_EQ(get(job_).state, JobState::HandingOff);
  EXPECT_EQ(get(job_).handoff_count, 0u);
}

TEST_F(HandoffPackageTest, ADocumentThatIsNotCleanIsRefused) {
  // Text already holding redaction markers passes, while a raw assignment left in the document is
  // refused with the shown error.
  EXPECT_FALSE(handoff_package_refusal("token=[REDACTED]\nAuthorization: [REDACTED]", "p"));
  auto refused = handoff_package_refusal("a leaked token=abcdefgh1234", "p");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->to_string(), "redaction left something that still looks like a secret; the handoff was not sent");
}

TEST_F(HandoffPackageTest, StoppedRunsPackageNothing) {
  // Cancelling before the build gives an error, leaves the job in LimitDetected and creates no
  // evidence directory.
  ctx_.stop.request_cancel();
  auto stopped = build();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().to_string(), "the job was cancelled");
  EXPECT_EQ(get(job_).state, JobState::LimitDetected);
  EXPECT_FALSE(fs::exists(ctx_.evidence_dir));
}

}  // namespace
}  // namespace qh::test
