// The job driver on a real repository with stand-in providers: the whole
// road of an admitted job, the refusals before any work, the error mapping
// and the one final transition of every run.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "maintenance/evidence/evidence_records.h"
#include "maintenance/job/driver_fixture.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/process/process_runner.h"
#include "maintenance/process/stop_signal.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

TEST_F(DriverTest, CarriesAnAdmittedJobFromClaimToTheDraftPr) {
  ScopedEnv token("GH_TOKEN", "ghp_secretvalue0123456789abcdef0123456789");
  const fs::path stdin_file = sb_.dir().path() / "stdin.txt";
  const fs::path env_file = sb_.dir().path() / "env.txt";
  standin({{"STANDIN_RUN_SCRIPT", script("fix", "printf 'fixed\\n' > src/app.txt\n")},
           {"STANDIN_RUN_STDIN_FILE", stdin_file.string()},
           {"STANDIN_RUN_ENV_FILE", env_file.string()}});
  admit();
  const JobRunResult r = drive_ok();

  EXPECT_EQ(r.job.state, JobState::Completed);
  EXPECT_EQ(states(), (std::vector<std::string>{"admitted", "claimed", "preparing", "reproducing", "running",
                                                 "checking", "evidence_generating", "opening_pr", "completed"}));
  const auto steps = step_lines(r.steps);
  ASSERT_EQ(steps.size(), 5u) << fmt::format("{}", fmt::join(steps, "\n"));
  EXPECT_EQ(steps[0], "claim pass job " + job_.job_id);
  EXPECT_TRUE(steps[1].starts_with("reproduce pass exit 1 in ")) << steps[1];
  EXPECT_EQ(steps[2], "provider pass claude completed");
  EXPECT_EQ(steps[3], "handoff skip the first provider finished");
  EXPECT_TRUE(steps[4].starts_with("checks pass ") && steps[4].ends_with("ms")) << steps[4];
  EXPECT_EQ(r.durations.size(), 3u);

  // One turn row, closed.
  const auto rows = attempts();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].attempt_number, 1u);
  EXPECT_EQ(rows[0].turn, 1u);
  EXPECT_EQ(rows[0].provider, "claude");
  EXPECT_EQ(rows[0].outcome, AttemptOutcome::Completed);
  EXPECT_EQ(rows[0].cli_version, "claude 1.2.3");
  EXPECT_EQ(rows[0].provider_outcome, "completed");
  EXPECT_TRUE(rows[0].session_ref.has_value());

  // One commit of the admitted path, as the maintenance identity, on the job branch.
  const std::string head = git_head();
  EXPECT_NE(head, base_);
  EXPECT_EQ(r.head_sha, head);
  EXPECT_EQ(publish_.published_head, head);
  EXPECT_EQ(publish_.published_base, "main");
  EXPECT_EQ(trim_nl(sb_.git({"log", "-1", "--format=%an <%ae> %cn|%s"}, repo_)),
            "Quillhart maintenance <maintenance@quillhart.invalid> Quillhart maintenance|Fix the admitted maintenance "
            "issue");
  EXPECT_EQ(trim_nl(sb_.git({"diff", "--name-only", base_, "HEAD"}, repo_)), "src/app.txt");
  EXPECT_EQ(trim_nl(sb_.git({"symbolic-ref", "HEAD"}, repo_)), "refs/heads/quillhart/issue-7");

  // The stored job: outcome, provider, attempt, and the claim attempt closed.
  const JobRecord stored = get(job_);
  EXPECT_EQ(publish_.provider_while_running, "claude");
  EXPECT_EQ(stored.current_provider, std::nullopt);  // a finished job has none
  EXPECT_EQ(stored.attempt_number, 1u);
  ASSERT_TRUE(stored.outcome.has_value());
  EXPECT_TRUE(stored.outcome->succeeded);
  EXPECT_EQ(stored.outcome->summary, "draft PR https://github.com/octo/app/pull/9 with verified evidence");
  EXPECT_EQ(stored.outcome->providers, std::vector<std::string>{"claude"});
  EXPECT_EQ(stored.outcome->checks_passed, (std::vector<std::string>{"reproduce", "unit"}));
  EXPECT_TRUE(stored.outcome->pr_created);
  auto claim_attempts = maintenance_attempts_list(db(), MaintenanceClaimKey{42, 7, contract_.issue.revision_digest, "r1"});
  ASSERT_TRUE(claim_attempts.ok());
  ASSERT_EQ(claim_attempts->size(), 1u);
  EXPECT_EQ(claim_attempts->front().result, MaintenanceAttemptResult::Succeeded);
  EXPECT_EQ(claim_attempts->front().evidence_digest, pending_evidence_digest());
  bool turn_event = false;
  for (const auto& e : events(job_)) turn_event = turn_event || e.detail == "attempt 1.1 claude: completed";
  EXPECT_TRUE(turn_event);

  // The provider got the contract on standard input and no GitHub token.
  EXPECT_NE(file_text(stdin_file).find("\"baseSha\""), std::string::npos) << file_text(stdin_file);
  const std::string env = file_text(env_file);
  EXPECT_EQ(env.find("GH_TOKEN"), std::string::npos);
  EXPECT_NE(env.find("QUILLHART_AUTOMATION=1"), std::string::npos);
}

TEST_F(DriverTest, RefusesAJobThatIsNotAdmittedAndWritesNothing) {
  admit();
  auto moved = job_store_transition_job(store(), lease_, JobState::Claimed, JobTransition{}, kT0);
  ASSERT_TRUE(moved.ok());
  const auto before = events(job_).size();
  auto r = drive();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), fmt::format("execute needs an admitted job; {} is claimed", job_.job_id));
  EXPECT_EQ(get(job_).state, JobState::Claimed);
  EXPECT_EQ(events(job_).size(), before);
}

TEST_F(DriverTest, LanesOutOfTheContractOrderFailTheJobAsConfiguration) {
  admit();
  std::swap(ctx_.provider_lanes[0], ctx_.provider_lanes[1]);
  const JobRunResult r = drive_ok();
  EXPECT_EQ(r.job.state, JobState::Failed);
  ASSERT_TRUE(r.job.failure.has_value());
  EXPECT_EQ(r.job.failure->category, FailureCategory::Configuration);
  EXPECT_EQ(r.job.failure->detail, "Provider lanes must match the admitted contract");
  EXPECT_EQ(r.job.outcome->failed_step, "job");
  EXPECT_EQ(r.job.outcome->summary, "failed at job: Provider lanes must match the admitted contract");
  // No job attempt: no partial record.
  EXPECT_FALSE(fs::exists(ctx_.evidence_dir));
}

TEST_F(DriverTest, AClaimHeldByAnotherJobBlocksIt) {
  admit();
  MaintenanceClaimKey key{42, 7, contract_.issue.revision_digest, "r1"};
  ASSERT_TRUE(maintenance_claim_insert(db(), key, "job-00000000000000000000000000000001", kT0).ok());
  const JobRunResult r = drive_ok();
  EXPECT_EQ(r.job.state, JobState::Blocked);
  EXPECT_EQ(r.job.failure->category, FailureCategory::Internal);
  EXPECT_EQ(r.job.failure->detail,
            "another job (job-00000000000000000000000000000001) holds the claim for this issue revision");
  EXPECT_EQ(step_lines(r.steps).front(), "claim fail held by job-00000000000000000000000000000001");
}

TEST_F(DriverTest, AnUncertainLastAttemptBlocksTheClaimedJob) {
  admit();
  MaintenanceClaimKey key{42, 7, contract_.issue.revision_digest, "r1"};
  ASSERT_TRUE(maintenance_claim_insert(db(), key, job_.job_id, kT0).ok());
  ASSERT_TRUE(maintenance_attempt_begin(db(), key, job_.job_id, "r1", base_, pending_evidence_digest()).ok());
  const JobRunResult r = drive_ok();
  EXPECT_EQ(r.job.state, JobState::Blocked);
  EXPECT_EQ(r.job.failure->category, FailureCategory::Interrupted);
  EXPECT_EQ(r.job.failure->detail,
            fmt::format("the previous attempt has no recorded result; if no other `maint run` is running, retry "
                        "with `quillhart maint retry {}`",
                        job_.job_id));
  EXPECT_EQ(states(), (std::vector<std::string>{"admitted", "claimed", "blocked"}));
}

TEST_F(DriverTest, AReproductionThatPassesOnTheBaseOpensNoAttempt) {
  write_program("repro", "echo fine; exit 0\n");
  admit();
  const JobRunResult r = drive_ok();
  EXPECT_EQ(r.job.state, JobState::Failed);
  EXPECT_EQ(r.job.failure->category, FailureCategory::ReproductionNotFailing);
  EXPECT_EQ(r.job.failure->detail, "the reproduction already passes on the base commit");
  EXPECT_TRUE(step_lines(r.steps).back().starts_with("reproduce fail already passing in ")) << step_lines(r.steps).back();
  MaintenanceClaimKey key{42, 7, contract_.issue.revision_digest, "r1"};
  EXPECT_TRUE(maintenance_attempts_list(db(), key)->empty());
  EXPECT_TRUE(attempts().empty());
  // The attempt stopped after `preparing`: partial evidence is kept and
  // referenced, and the job records the base as its head.
  EXPECT_TRUE(fs::exists(ctx_.evidence_dir / "attempt-1" / "partial.json"));
  EXPECT_EQ(r.job.outcome->evidence_ref, "maintenance-evidence/" + job_.job_id + "/attempt-1");
  EXPECT_EQ(r.job.head_sha, base_);
}

TEST_F(DriverTest, AReproductionThatFailsSilentlyIsAConfigurationFault) {
  write_program("repro", "printf '  \\n\\t\\n'; printf ' \\n' >&2; exit 1\n");
  admit();
  const JobRunResult r = drive_ok();
  EXPECT_EQ(r.job.failure->category, FailureCategory::Configuration);
  EXPECT_EQ(r.job.failure->detail, "the reproduction failed without printing anything");
}

TEST_F(DriverTest, AReproductionThatPrintsOnlyOnStandardErrorPasses) {
  write_program("repro", "if grep -q fixed src/app.txt; then exit 0; fi; echo 'broken' >&2; exit 2\n");
  standin({{"STANDIN_RUN_SCRIPT", script("fix", "printf 'fixed\\n' > src/app.txt\n")}});
  admit();
  const JobRunResult r = drive_ok();
  EXPECT_EQ(r.job.state, JobState::Completed);
  EXPECT_TRUE(step_lines(r.steps)[1].starts_with("reproduce pass exit 2 in ")) << step_lines(r.steps)[1];
}

TEST_F(DriverTest, CancellationWhileReproducingEndsTheJobCancelled) {
  const fs::path started = sb_.dir().path() / "repro-started";
  write_program("repro", "echo started > " + started.string() + "\nsleep 60\n");
  admit();
  std::thread canceller([&] {
    if (file_appears(started)) ctx_.stop.request_cancel();
  });
  const JobRunResult r = drive_ok();
  canceller.join();
  EXPECT_EQ(r.job.state, JobState::Cancelled);
  EXPECT_EQ(r.job.outcome->summary, "cancelled at reproduce: cancelled while reproducing");
  EXPECT_FALSE(r.job.failure.has_value());
}

TEST_F(DriverTest, TheDeadlinePassingDuringATurnEndsTheJobTimedOut) {
  standin({{"STANDIN_RUN_SLEEP", "120"}});
  admit();
  ctx_.stop.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const JobRunResult r = drive_ok();
  EXPECT_EQ(r.job.state, JobState::TimedOut);
  EXPECT_EQ(r.job.failure->category, FailureCategory::JobTimeout);
  EXPECT_EQ(r.job.outcome->failed_step, "provider");
  const auto rows = attempts();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outcome, AttemptOutcome::TimedOut);
  EXPECT_EQ(rows[0].failure_category, FailureCategory::JobTimeout);
  EXPECT_TRUE(r.job.deadline_ms.has_value());
}

TEST_F(DriverTest, AFailureWhoseTargetIsUnreachableIsRecordedAsFailed) {
  standin({{"STANDIN_RUN_SCRIPT", script("fix", "printf 'fixed\\n' > src/app.txt\n")}});
  admit();
  publish_.evidence_failure = StepFailure{"no room", "evidence", JobState::Queued, FailureCategory::EvidenceFailure};
  const JobRunResult r = drive_ok();
  EXPECT_EQ(r.job.state, JobState::Failed);
  EXPECT_EQ(r.job.failure->category, FailureCategory::EvidenceFailure);
  const auto all = events(job_);
  EXPECT_EQ(all.back().detail, "queued at evidence: no room (queued is not reachable from checking; recorded as failed)");
  // The claim attempt the evidence step left open is closed as failed.
  MaintenanceClaimKey key{42, 7, contract_.issue.revision_digest, "r1"};
  EXPECT_EQ(maintenance_attempts_list(db(), key)->back().result, MaintenanceAttemptResult::Failed);
}

TEST_F(DriverTest, ASuccessWithoutAKnownPullRequestSaysRecorded) {
  class NoUrl : public PublishDouble {
    StepOutcome publish(MaintenanceRunContext&, JobRunState&, std::string_view, std::string_view) override {
      return step_continue();
    }
  } no_url;
  standin({{"STANDIN_RUN_SCRIPT", script("fix", "printf 'fixed\\n' > src/app.txt\n")}});
  admit();
  auto r = run_maintenance_job(ctx_, "main", no_url);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->job.outcome->summary, "draft PR recorded with verified evidence");
}

TEST_F(DriverTest, ACheckThatTimesOutStopsTheLaterChecks) {
  write_program("slow", "[ \"$1\" = --version ] && exit 0\nsleep 60\n");
  policy_.commands = {policy_.commands[0], {"slow", (bin_ / "slow").string(), {}, ".", 1}, policy_.commands[1]};
  policy_.required_check_ids = {"slow", "unit"};
  standin({{"STANDIN_RUN_SCRIPT", script("fix", "printf 'fixed\\n' > src/app.txt\n")}});
  admit();
  const JobRunResult r = drive_ok();
  EXPECT_EQ(r.job.state, JobState::Failed);
  EXPECT_EQ(r.job.failure->category, FailureCategory::ChecksFailure);
  EXPECT_EQ(r.job.failure->detail, "slow exceeded 1s");
  EXPECT_EQ(r.job.outcome->checks_passed, std::vector<std::string>{"reproduce"});
  EXPECT_TRUE(r.job.outcome->checks_failed.empty());
}

TEST_F(DriverTest, ASignedOutProviderFailsWithItsSignInAdvice) {
  standin({{"STANDIN_RUN_API_STATUS", "401"}, {"STANDIN_RUN_RESULT", "Invalid API key"}, {"STANDIN_RUN_EXIT", "1"}});
  admit();
  const JobRunResult r = drive_ok();
  EXPECT_EQ(r.job.state, JobState::Failed);
  EXPECT_EQ(r.job.failure->category, FailureCategory::ProviderAuthentication);
  EXPECT_TRUE(r.job.failure->detail.starts_with("claude is not signed in (Invalid API key); ")) << r.job.failure->detail;
  EXPECT_EQ(attempts().front().provider_outcome, "provider_authentication");
}

// The driver's error mapping, state by state.
TEST(DriverErrorMapping, NamesTheStepAndCategoryOfEachState) {
  struct Row {
    JobState state;
    AppError error;
    JobState target;
    std::optional<FailureCategory> category;
    std::string step;
    std::string detail;
  };
  const AppError plain("boom");
  const AppError timed = AppError("unit exceeded 5s").with_payload(CommandTimedOut{"unit", 5});
  const std::vector<Row> rows = {
      {JobState::Reproducing, stopped_error(StopReason::Cancelled), JobState::Cancelled, std::nullopt, "reproduce",
       "cancelled while reproducing"},
      {JobState::Running, stopped_error(StopReason::Deadline), JobState::TimedOut, FailureCategory::JobTimeout,
       "provider", "the job ran past jobTimeoutSeconds while running"},
      {JobState::Running, policy_violation_error("Changed path is outside the admitted scope"), JobState::Failed,
       FailureCategory::PolicyViolation, "provider", "Changed path is outside the admitted scope"},
      {JobState::Reproducing, timed, JobState::Failed, FailureCategory::Configuration, "reproduce", "unit exceeded 5s"},
      {JobState::Checking, timed, JobState::Failed, FailureCategory::ChecksFailure, "checks", "unit exceeded 5s"},
      {JobState::Admitted, plain, JobState::Failed, FailureCategory::Configuration, "job", "boom"},
      {JobState::Claimed, plain, JobState::Failed, FailureCategory::GitOperation, "claim", "boom"},
      {JobState::Preparing, plain, JobState::Failed, FailureCategory::GitOperation, "prepare", "boom"},
      {JobState::WaitingForProvider, plain, JobState::Failed, FailureCategory::Internal, "job", "boom"},
      {JobState::LimitDetected, plain, JobState::Failed, FailureCategory::Internal, "provider", "boom"},
      {JobState::HandingOff, plain, JobState::Failed, FailureCategory::Internal, "handoff", "boom"},
      {JobState::Resumed, plain, JobState::Failed, FailureCategory::Internal, "provider", "boom"},
      {JobState::Checking, plain, JobState::Failed, FailureCategory::ChecksFailure, "checks", "boom"},
      {JobState::EvidenceGenerating, plain, JobState::Failed, FailureCategory::EvidenceFailure, "evidence", "boom"},
      {JobState::OpeningPr, plain, JobState::Failed, FailureCategory::PrCreationFailure, "draft-pr", "boom"},
      {JobState::Completed, plain, JobState::Failed, FailureCategory::Internal, "job", "boom"},
  };
  for (const auto& row : rows) {
    const StepFailure f = maintenance_error_failure(row.error, row.state);
    SCOPED_TRACE(std::string(job_state_display(row.state)) + " / " + row.error.to_string());
    EXPECT_EQ(f.target, row.target);
    EXPECT_EQ(f.category, row.category);
    EXPECT_EQ(f.step, row.step);
    EXPECT_EQ(f.detail, row.detail);
  }
}

TEST(DriverPendingDigest, IsTheDigestOfPending) {
  EXPECT_EQ(pending_evidence_digest(), "62a2fed3d6e08c44835fce71f02210b1ddabfb066e39edf1e6c261988f824dd3");
}

}  // namespace
}  // namespace qh::test
