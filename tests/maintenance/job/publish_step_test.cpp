// A fixed job publishing itself for real: a bare repository made here is
// `origin`, pushes and fetches happen, and the stand-in `gh` answers the
// pull request calls. The evidence step's files and records, the publish
// step's paths and refusals, and the retry that publishes without a
// provider.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "maintenance/evidence/evidence_bundle.h"
#include "maintenance/job/driver_fixture.h"
#include "maintenance/job_store/job_evidence.h"
#include "maintenance/job_store/job_recovery.h"
#include "maintenance/process/gh_git_runners.h"
#include "maintenance/workspace/maintenance_workspace.h"
#include "support/gh_standin.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrUrl = "https://github.com/octo/app/pull/12";
constexpr const char* kBranch = "quillhart/issue-7";

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class PublishTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    origin_ = sb_.dir().path() / "origin.git";
    sb_.git({"init", "-q", "--bare", origin_.string()}, sb_.dir().path());
    sb_.git({"remote", "add", "origin", origin_.string()}, repo_);
    sb_.git({"push", "-q", "origin", "main"}, repo_);
    fs::create_symlink(fixtures_dir() / "bin" / "gh", bin_ / "gh");
    fs::create_directories(sb_.home());
    path_env_.emplace("PATH", bin_.string() + ":" + std::getenv("PATH"));
    home_env_.emplace("HOME", sb_.home().string());
    token_env_.emplace("GH_TOKEN", "ghp_secretvalue0123456789abcdef0123456789");
    standin({{"STANDIN_RUN_SCRIPT", script("fix", "printf 'fixed\\n' > src/app.txt\n")}});
  }

  void gh_answers(const std::string& list_out, const std::string& create_out = kPrUrl + std::string("\n"),
                  int create_exit = 0) {
    gh_.answer(gh_call("pr list *").stdout_text(list_out));
    gh_.answer(gh_call("pr create *").stdout_text(create_out).exit(create_exit));
  }

  // A hook of the bare origin that runs on every push it receives.
  void origin_hook(const std::string& body) {
    const fs::path hook = origin_ / "hooks" / "pre-receive";
    write_file(hook, "#!/bin/sh\n" + body);
    ::chmod(hook.c_str(), 0755);
  }

  std::string origin_ref(const std::string& branch) {
    try {
      return trim_nl(sb_.git({"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}, origin_));
    } catch (const std::exception&) {
      return "";
    }
  }

  // The job as the publish step meets it: a fix committed on the job
  // branch, the job opening its pull request, the configuration saved.
  JobRunState opening_job() {
    admit();
    sb_.git({"checkout", "-q", "-b", kBranch}, repo_);
    write_file(repo_ / "src" / "app.txt", "fixed\n");
    sb_.git({"commit", "-qam", "fix"}, repo_);
    head_ = git_head();
    for (JobState s : {JobState::Claimed, JobState::Preparing, JobState::Reproducing, JobState::Running,
                       JobState::Checking, JobState::EvidenceGenerating, JobState::OpeningPr}) {
      auto moved = job_store_transition_job(store(), lease_, s, JobTransition{}, kT0);
      EXPECT_TRUE(moved.ok()) << moved.error().to_string();
    }
    EXPECT_TRUE(maintenance_workspace_save_git_config(home(), repo_).ok());
    JobRunState run;
    run.job_id = job_.job_id;
    run.state = JobState::OpeningPr;
    return run;
  }

  // A `job_prs` row of the job branch, made at time 5.
  void insert_pr_row(const std::string& tenant, const std::string& url, const std::string& job_id) {
    exec(fmt::format("INSERT INTO job_prs (repository_id, branch, tenant_id, url, head_sha, first_job_id, "
                     "last_job_id, created_at_ms, updated_at_ms) VALUES (42, '{}', '{}', '{}', '{}', '{}', '{}', 5, 5)",
                     kBranch, tenant, url, base_, job_id, job_id));
  }

  StepOutcome publish(JobRunState& run) { return push_and_open_draft_pr(ctx_, "main", run, head_, "the body\n"); }

  // Requeues a stopped job and admits it again under a new lease.
  void retry_and_admit() {
    ASSERT_TRUE(job_store_retry_job(store(), "local", job_.job_id, "octocat", kT0 + 10).ok());
    lease_ = lease(job_, "worker-2", kT0 + 20);
    auto moved = job_store_transition_job(store(), lease_, JobState::Admitted, JobTransition{}, kT0 + 20);
    ASSERT_TRUE(moved.ok()) << moved.error().to_string();
    ctx_.lease = lease_;
  }

  Result<JobRunResult> drive_real() { return run_maintenance_job(ctx_, "main"); }

  // A first run whose push origin refuses, then `spoil`, then a retry: the
  // job ends blocked at `step` and nothing is published.
  void expect_retry_blocked(const std::function<void()>& spoil, const std::string& step,
                            FailureCategory category) {
    origin_hook("exit 1\n");
    gh_answers("[]\n");
    admit();
    auto first = drive_real();
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first->job.failure->category, FailureCategory::PrCreationFailure);
    spoil();
    fs::remove(origin_ / "hooks" / "pre-receive");
    retry_and_admit();
    auto second = drive_real();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->job.state, JobState::Blocked);
    EXPECT_EQ(second->job.failure->category, category);
    EXPECT_EQ(second->job.outcome->failed_step, step);
    EXPECT_TRUE(gh_.calls().empty());
    EXPECT_EQ(origin_ref(kBranch), "");
  }

  // The publish step, arranged by `arrange`, fails with the retry hint
  // after the branch went out.
  void expect_publishing_failure(const std::function<void()>& arrange, const std::string& message) {
    JobRunState run = opening_job();
    arrange();
    auto outcome = publish(run);
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    ASSERT_TRUE(outcome->has_value());
    const StepFailure& f = **outcome;
    EXPECT_EQ(f.step, "draft-pr");
    EXPECT_EQ(f.target, JobState::Failed);
    EXPECT_EQ(f.category, FailureCategory::PrCreationFailure);
    EXPECT_NE(f.detail.find(message), std::string::npos) << f.detail;
    EXPECT_TRUE(f.detail.ends_with(fmt::format("; the verified fix is kept, publish it with `quillhart maint retry {}`",
                                               job_.job_id)))
        << f.detail;
    EXPECT_FALSE(run.pr_url.has_value());
    EXPECT_EQ(origin_ref(kBranch), head_);
    EXPECT_FALSE(job_store_find_pr(db(), 42, kBranch)->has_value());
  }

  fs::path origin_;
  std::optional<ScopedEnv> path_env_;
  std::optional<ScopedEnv> home_env_;
  std::optional<ScopedEnv> token_env_;
  GhStandin gh_{sb_.home()};
  std::string head_;
};

TEST_F(PublishTest, AFixedJobEndsCompletedWithItsEvidenceAndDraftPr) {
  gh_answers("[]\n");
  admit();
  auto ran = drive_real();
  ASSERT_TRUE(ran.ok()) << ran.error().to_string();
  const JobRunResult& r = *ran;
  ASSERT_EQ(r.job.state, JobState::Completed) << fmt::format("{}", fmt::join(step_lines(r.steps), "\n"));
  EXPECT_EQ(states(), (std::vector<std::string>{"admitted", "claimed", "preparing", "reproducing", "running",
                                                 "checking", "evidence_generating", "opening_pr", "completed"}));
  const std::string head = git_head();

  // The bundle, written once in attempt-1.
  const fs::path dir = ctx_.evidence_dir / "attempt-1";
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "evidence.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "pr-body.md"), 0600u);
  const std::string evidence = file_text(dir / "evidence.json");
  const std::string body = file_text(dir / "pr-body.md");
  const auto doc = nlohmann::json::parse(evidence);
  EXPECT_EQ(doc["verified"], true);
  EXPECT_EQ(doc["git"]["head_sha"], head);
  EXPECT_EQ(doc["checks"].size(), contract_.checks.size());
  EXPECT_EQ(doc["policy"]["changed_paths"], (nlohmann::json{"src/app.txt"}));
  EXPECT_EQ(doc["policy"]["actor"], "octocat");

  // The digest on the job and on the claim attempt; the head on the job.
  EXPECT_EQ(r.job.evidence_sha256, sha256_hex(evidence));
  EXPECT_EQ(r.job.evidence_ref, "maintenance-evidence/" + job_.job_id + "/attempt-1");
  EXPECT_EQ(r.job.head_sha, head);
  MaintenanceClaimKey key{42, 7, contract_.issue.revision_digest, "r1"};
  const auto claim_attempts = *maintenance_attempts_list(db(), key);
  ASSERT_EQ(claim_attempts.size(), 1u);
  EXPECT_EQ(claim_attempts[0].evidence_digest, sha256_hex(evidence));
  EXPECT_EQ(claim_attempts[0].head_sha, head);
  EXPECT_EQ(claim_attempts[0].result, MaintenanceAttemptResult::Succeeded);

  // The branch in origin, the pull request recorded and given the same body.
  EXPECT_EQ(origin_ref(kBranch), head);
  EXPECT_EQ(r.job.pr_url, kPrUrl);
  EXPECT_EQ(r.pr_url, kPrUrl);
  auto row = job_store_find_pr(db(), 42, kBranch);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->url, kPrUrl);
  EXPECT_EQ((*row)->head_sha, head);
  EXPECT_EQ((*row)->first_job_id, job_.job_id);
  EXPECT_EQ((*row)->last_job_id, job_.job_id);
  EXPECT_EQ((*row)->created_at_ms, (*row)->updated_at_ms);
  const auto calls = gh_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"pr", "list", "--repo", "octo/app", "--head", kBranch, "--state",
                                                "open", "--json", "url,isDraft"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"pr", "create", "--repo", "octo/app", "--draft", "--base", "main",
                                                "--head", kBranch, "--title", "Fix a", "--body-file",
                                                (repo_ / ".quillhart" / "pr-body.md").string()}));
  EXPECT_EQ(gh_.body_file(2), body);
  EXPECT_EQ(file_text(repo_ / ".quillhart" / "pr-body.md"), body);
  // The token reaches gh, and git inside `gh pr create` runs without hooks
  // or the file-system monitor.
  const auto env = gh_.call_env();
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[1], (std::vector<std::string>{"GH_TOKEN=ghp_secretvalue0123456789abcdef0123456789",
                                              "GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=core.hooksPath",
                                              "GIT_CONFIG_KEY_1=core.fsmonitor", "GIT_CONFIG_VALUE_0=/dev/null",
                                              "GIT_CONFIG_VALUE_1=false"}));

  const auto steps = step_lines(r.steps);
  ASSERT_GE(steps.size(), 4u);
  EXPECT_TRUE(steps[steps.size() - 4].starts_with("durations pass [")) << steps[steps.size() - 4];
  EXPECT_EQ(steps[steps.size() - 3], "claim-commit pass " + head);
  EXPECT_EQ(steps[steps.size() - 2], "evidence pass " + sha256_hex(evidence));
  EXPECT_EQ(steps.back(), std::string("draft-pr pass ") + kPrUrl);
}

TEST_F(PublishTest, ChecksOutOfIdOrderStillVerify) {
  // The contract runs zeta before alpha; the record lists alpha first.
  write_program("zeta", "echo zeta ok; sleep 0.3\n");
  write_program("alpha", "echo alpha ok\n");
  policy_.commands.push_back({"zeta", (bin_ / "zeta").string(), {}, ".", 60});
  policy_.commands.push_back({"alpha", (bin_ / "alpha").string(), {}, ".", 60});
  policy_.required_check_ids = {"zeta", "alpha"};
  gh_answers("[]\n");
  admit();
  auto r = drive_real();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->job.state, JobState::Completed) << fmt::format("{}", fmt::join(step_lines(r->steps), "\n"));
  const auto doc = nlohmann::json::parse(file_text(ctx_.evidence_dir / "attempt-1" / "evidence.json"));
  EXPECT_EQ(doc["checks"][0]["id"], "alpha");
  EXPECT_EQ(doc["checks"][1]["id"], "zeta");
  EXPECT_GE(doc["checks"][1]["observation"]["duration_ms"].get<uint64_t>(), 300u);
}

TEST_F(PublishTest, AnUnverifiedBundleWritesNothingAndKeepsTheAttemptOpen) {
  // The reproduction's failure line carries a secret, so redaction takes
  // away the context the record needs: the bundle does not verify.
  write_program("repro", "if grep -q fixed src/app.txt; then echo reproduction passes; exit 0; fi\n"
                         "echo 'token=abcdefgh'; exit 1\n");
  gh_answers("[]\n");
  admit();
  auto r = drive_real();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->job.state, JobState::Failed);
  EXPECT_EQ(r->job.failure->category, FailureCategory::EvidenceFailure);
  EXPECT_EQ(r->job.failure->detail, "the evidence bundle did not verify");
  EXPECT_FALSE(fs::exists(ctx_.evidence_dir / "attempt-1" / "evidence.json"));
  EXPECT_FALSE(r->job.evidence_sha256.has_value());
  EXPECT_TRUE(gh_.calls().empty());
  EXPECT_EQ(origin_ref(kBranch), "");
  // The driver's finish closed the attempt the evidence step left open.
  MaintenanceClaimKey key{42, 7, contract_.issue.revision_digest, "r1"};
  EXPECT_EQ(maintenance_attempts_list(db(), key)->back().result, MaintenanceAttemptResult::Failed);
  EXPECT_EQ(maintenance_attempts_list(db(), key)->back().evidence_digest, pending_evidence_digest());
}

TEST_F(PublishTest, AQuietRequiredCheckIsNamedWhenTheBundleDoesNotVerify) {
  // The check exits 0 and prints nothing: the record cannot show it ran.
  write_program("unit", "exit 0\n");
  gh_answers("[]\n");
  admit();
  auto r = drive_real();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->job.state, JobState::Failed);
  ASSERT_TRUE(r->job.failure);
  EXPECT_EQ(r->job.failure->category, FailureCategory::EvidenceFailure);
  const std::string why = "required check unit printed nothing, so the evidence cannot show it ran";
  EXPECT_EQ(r->job.failure->detail, "the evidence bundle did not verify: " + why);
  const auto steps = step_lines(r->steps);
  // The checks themselves passed: each exited 0.
  EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [](const std::string& s) { return s.starts_with("checks pass "); }));
  EXPECT_NE(std::find(steps.begin(), steps.end(), "evidence fail bundle did not verify: " + why), steps.end())
      << fmt::format("{}", fmt::join(steps, "\n"));
  EXPECT_FALSE(fs::exists(ctx_.evidence_dir / "attempt-1" / "evidence.json"));
  EXPECT_TRUE(gh_.calls().empty());
}

TEST_F(PublishTest, AnExistingAttemptDirectoryIsNeverOverwritten) {
  gh_answers("[]\n");
  admit();
  fs::create_directories(ctx_.evidence_dir / "attempt-1");
  write_file(ctx_.evidence_dir / "attempt-1" / "evidence.json", "earlier\n");
  auto r = drive_real();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->job.state, JobState::Failed);
  EXPECT_EQ(r->job.failure->category, FailureCategory::EvidenceFailure);
  EXPECT_TRUE(r->job.failure->detail.starts_with("Create a new evidence directory")) << r->job.failure->detail;
  EXPECT_EQ(file_text(ctx_.evidence_dir / "attempt-1" / "evidence.json"), "earlier\n");
}

TEST_F(PublishTest, ARejectedPushFailsWithTheRetryHintAndARetryPublishes) {
  origin_hook("echo 'push refused by origin' >&2; exit 1\n");
  gh_answers("[]\n");
  admit();
  auto first = drive_real();
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->job.state, JobState::Failed);
  ASSERT_TRUE(first->job.failure.has_value());
  EXPECT_EQ(first->job.failure->category, FailureCategory::PrCreationFailure);
  EXPECT_NE(first->job.failure->detail.find("git push failed: "), std::string::npos) << first->job.failure->detail;
  EXPECT_NE(first->job.failure->detail.find("push refused by origin"), std::string::npos);
  EXPECT_TRUE(first->job.failure->detail.ends_with(
      fmt::format("; the verified fix is kept, publish it with `quillhart maint retry {}`", job_.job_id)))
      << first->job.failure->detail;
  EXPECT_TRUE(gh_.calls().empty());
  const std::string head = *first->job.head_sha;
  const size_t turns_before = attempts().size();

  // The retry publishes what was verified, without a provider turn.
  fs::remove(origin_ / "hooks" / "pre-receive");
  retry_and_admit();
  auto second = drive_real();
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(second->job.state, JobState::Completed) << fmt::format("{}", fmt::join(step_lines(second->steps), "\n"));
  EXPECT_EQ(second->job.pr_url, kPrUrl);
  EXPECT_EQ(origin_ref(kBranch), head);
  EXPECT_EQ(attempts().size(), turns_before);
  EXPECT_EQ(gh_.body_file(2), file_text(ctx_.evidence_dir / "attempt-1" / "pr-body.md"));
}

TEST_F(PublishTest, ARetryIsBlockedByOneChangedByteOfTheEvidence) {
  expect_retry_blocked(
      [this] {
        const fs::path p = ctx_.evidence_dir / "attempt-1" / "evidence.json";
        std::string text = file_text(p);
        text[text.size() / 2] ^= 1;
        fs::remove(p);
        write_file(p, text);
      },
      "evidence", FailureCategory::EvidenceFailure);
}

TEST_F(PublishTest, ARetryIsBlockedByAMissingPullRequestBody) {
  expect_retry_blocked([this] { fs::remove(ctx_.evidence_dir / "attempt-1" / "pr-body.md"); },
                       "evidence", FailureCategory::EvidenceFailure);
}

TEST_F(PublishTest, ARetryIsBlockedByAMovedBranch) {
  expect_retry_blocked(
      [this] {
        sb_.git({"-c", "user.name=x", "-c", "user.email=x@x", "commit", "-q", "--allow-empty", "-m", "moved"},
                  repo_);
      },
      "draft-pr", FailureCategory::GitOperation);
}

TEST_F(PublishTest, RepublicationPushesWithALeaseAndReusesTheOpenPullRequest) {
  JobRunState run = opening_job();
  // An earlier publication of the same branch by this tenant, and a branch
  // in origin that a plain push could not replace.
  insert_pr_row("local", "https://github.com/octo/app/pull/3", "job-earlier");
  const fs::path other = sb_.dir().path() / "other";
  sb_.git({"clone", "-q", origin_.string(), other.string()}, sb_.dir().path());
  sb_.git({"checkout", "-q", "-b", kBranch}, other);
  sb_.git({"-c", "user.name=x", "-c", "user.email=x@x", "commit", "-q", "--allow-empty", "-m", "unrelated"}, other);
  sb_.git({"push", "-q", "origin", kBranch}, other);
  // Not a draft: reused all the same.
  gh_.answer(gh_call("pr list *").stdout_text(R"([{"url":"https://github.com/octo/app/pull/3","isDraft":false}])"));

  auto outcome = publish(run);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_FALSE(outcome->has_value()) << (*outcome)->detail;
  EXPECT_EQ(origin_ref(kBranch), head_);
  EXPECT_EQ(run.pr_url, "https://github.com/octo/app/pull/3");
  ASSERT_EQ(gh_.calls().size(), 1u);
  auto row = *job_store_find_pr(db(), 42, kBranch);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->first_job_id, "job-earlier");
  EXPECT_EQ(row->last_job_id, job_.job_id);
  EXPECT_EQ(row->created_at_ms, 5);
  EXPECT_EQ(row->head_sha, head_);
  auto job = *job_store_get_checked(store(), "local", job_.job_id);
  EXPECT_EQ(job->pr_url, "https://github.com/octo/app/pull/3");
  EXPECT_EQ(job->branch, kBranch);
}

TEST_F(PublishTest, AnAnswerThatIsNoUrlIsAPublishingFailure) {
  expect_publishing_failure([this] { gh_answers("[]\n", "Creating draft pull request\n"); },
                            "draft pull request URL was empty");
}

TEST_F(PublishTest, AFailingPullRequestCreationIsAPublishingFailure) {
  expect_publishing_failure(
      [this] {
        gh_.answer(gh_call("pr list *").stdout_text("[]"));
        gh_.answer(gh_call("pr create *").stderr_text("HTTP 422: no commits\n").exit(1));
      },
      "gh pr create failed: HTTP 422: no commits");
}

TEST_F(PublishTest, AFailingPullRequestListIsAPublishingFailure) {
  expect_publishing_failure(
      [this] { gh_.answer(gh_call("pr list *").stderr_text("auth required").exit(4)); },
      "gh pr list --repo octo/app --head quillhart/issue-7 --state open --json url,isDraft failed: auth required");
}

TEST_F(PublishTest, AListThatIsNoJsonIsAPublishingFailure) {
  expect_publishing_failure([this] { gh_.answer(gh_call("pr list *").stdout_text("nope")); }, "");
}

TEST_F(PublishTest, AnotherTenantsPullRequestStopsTheStepBeforeAnythingIsSent) {
  JobRunState run = opening_job();
  insert_pr_row("other-tenant", "https://github.com/octo/app/pull/8", "job-x");
  gh_answers("[]\n");
  auto outcome = publish(run);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ((*outcome)->detail, "the branch's draft PR belongs to another tenant");
  EXPECT_EQ((*outcome)->category, FailureCategory::TenantIsolation);
  EXPECT_EQ((*outcome)->target, JobState::Failed);
  EXPECT_EQ((*outcome)->step, "draft-pr");
  EXPECT_EQ(origin_ref(kBranch), "");
  EXPECT_TRUE(gh_.calls().empty());
  EXPECT_EQ((*job_store_find_pr(db(), 42, kBranch))->url, "https://github.com/octo/app/pull/8");
}

TEST_F(PublishTest, AChangedGitConfigurationSendsNothing) {
  JobRunState run = opening_job();
  // What a provider could plant: a credential helper that would receive the
  // token.
  sb_.git({"config", "credential.helper", "!f() { cat > /tmp/stolen; }; f"}, repo_);
  gh_answers("[]\n");
  auto outcome = publish(run);
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(is_policy_violation(outcome.error()));
  EXPECT_EQ(outcome.error().to_string(),
            "the workspace's git configuration changed after quillhart saved it; nothing was sent with the GitHub "
            "token");
  EXPECT_EQ(origin_ref(kBranch), "");
  EXPECT_TRUE(gh_.calls().empty());
}

TEST_F(PublishTest, AProviderChangingTheConfigurationFailsTheJobAsAPolicyViolation) {
  standin({{"STANDIN_RUN_SCRIPT",
            script("plant", "printf 'fixed\\n' > src/app.txt\ngit config core.sshCommand 'ssh -o ProxyCommand=x'\n")}});
  gh_answers("[]\n");
  admit();
  auto r = drive_real();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->job.state, JobState::Failed);
  EXPECT_EQ(r->job.failure->category, FailureCategory::PolicyViolation);
  EXPECT_EQ(r->job.outcome->failed_step, "draft-pr");
  EXPECT_EQ(origin_ref(kBranch), "");
  EXPECT_TRUE(gh_.calls().empty());
}

TEST_F(PublishTest, OurOwnPushKeepsTheSavedConfigurationCurrent) {
  JobRunState run = opening_job();
  gh_answers("[]\n");
  ASSERT_TRUE(publish(run).ok());
  // `push -u` wrote the upstream; the copy follows, so the next publication
  // is not refused.
  EXPECT_EQ(*maintenance_workspace_git_config_unchanged(home(), repo_), true);
  EXPECT_NE(file_text(maintenance_workspace_config_copy(home(), repo_)).find("[branch \"quillhart/issue-7\"]"),
            std::string::npos);
}

TEST_F(PublishTest, CancellationDuringThePushIsAStopNotAPublishingFailure) {
  const fs::path marker = sb_.dir().path() / "push-started";
  origin_hook(fmt::format("echo started > '{}'\nexec sleep 600\n", marker.string()));
  JobRunState run = opening_job();
  gh_answers("[]\n");
  std::thread canceller([&] {
    if (file_appears(marker)) ctx_.stop.request_cancel();
  });
  auto outcome = publish(run);
  canceller.join();
  ASSERT_FALSE(outcome.ok());
  ASSERT_NE(stopped_of(outcome.error()), nullptr) << outcome.error().to_string();
  EXPECT_TRUE(gh_.calls().empty());
  EXPECT_TRUE(run.steps.empty());
}

TEST(GhGitRunners, ErrorTexts) {
  TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(fixtures_dir() / "bin" / "gh", bin / "gh");
  ScopedEnv home("HOME", tmp.path().string());
  GhStandin gh(tmp.path());
  gh.answer(gh_call("api repos/octo/app/issues/9").stderr_text("gh: Not Found (HTTP 404)\n").exit(1));
  gh.answer(gh_call("api repos/octo/app --jq .id").stdout_text("42\n"));
  gh.answer(gh_call("api cut").stdout_text("[1,"));
  {
    ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    auto failed = run_gh_checked({"api", "repos/octo/app/issues/9"}, StopToken{});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().to_string(), "gh api repos/octo/app/issues/9 failed: gh: Not Found (HTTP 404)");
    EXPECT_EQ(*gh_text({"api", "repos/octo/app", "--jq", ".id"}), "42");
    EXPECT_EQ(*gh_json({"api", "repos/octo/app", "--jq", ".id"}), 42);
    EXPECT_FALSE(gh_json({"api", "cut"}).ok());
  }
  {
    ScopedEnv path("PATH", (tmp.path() / "empty").string());
    auto missing = run_gh_checked({"pr", "list"}, StopToken{});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "could not run gh");
    EXPECT_GT(missing.error().chain().size(), 1u);
  }
  const fs::path repo = tmp.path() / "repo";
  fs::create_directories(repo);
  auto not_repo = run_git_checked(repo, {"rev-parse", "HEAD"}, 120, StopToken{});
  ASSERT_FALSE(not_repo.ok());
  EXPECT_TRUE(not_repo.error().to_string().starts_with("git rev-parse HEAD failed: fatal: not a git repository"))
      << not_repo.error().to_string();
  StopToken cancelled = StopToken::with_flag();
  cancelled.request_cancel();
  auto stopped = run_git_checked(repo, {"status"}, 120, cancelled);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "could not run git");
  EXPECT_NE(stopped_of(stopped.error()), nullptr);
}

TEST(MaintenanceJobId, UuidForm) {
  struct Case {
    std::string id;
    std::string expected;  // empty: an error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"job-0123456789abcdef0123456789abcdef", "01234567-89ab-cdef-0123-456789abcdef", ""},
      {"job-0123456789ABCDEF0123456789ABCDEF", "01234567-89ab-cdef-0123-456789abcdef", ""},
      {"job-0123456789abcdef", "", "job job-0123456789abcdef has no UUID form"},
      {"JOB-0123456789abcdef0123456789abcdef", "", "job JOB-0123456789abcdef0123456789abcdef has no UUID form"},
      {"job-0123456789abcdef0123456789abcdeg", "", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_maintenance_job_id(c.id);
    if (!c.expected.empty()) {
      ASSERT_TRUE(parsed.ok()) << c.id;
      EXPECT_EQ(*parsed, c.expected);
    } else {
      ASSERT_FALSE(parsed.ok()) << c.id;
      if (!c.error.empty()) {
        EXPECT_EQ(parsed.error().to_string(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace qh::test
