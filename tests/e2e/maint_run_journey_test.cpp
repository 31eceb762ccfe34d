// The journey `maint run` exists for, through the real binary: a repository
// enrolled and checked with `up`, an issue labelled by a writer, and one run
// that clones the repository, proves the bug, lets the stand-in claude fix
// it, pushes quillhart/issue-7 to the (local, bare) origin and opens a draft
// pull request with the stand-in gh. Around it: a second run that leaves
// the published issue alone, a locked workspace, a cancel during a turn, a
// changed issue title, a provider limit and contracts the policy or the
// issue cannot make.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/hash.h"
#include "core/text.h"
#include "maintenance/job_store/job_create.h"
#include "maintenance/job_store/job_lease.h"
#include "maintenance/job_store/job_store_db.h"
#include "support/gh_standin.h"
#include "support/maint_enrollment.h"
#include "support/maint_journey.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// Waits, in short polls, for a condition a child process brings about.
template <typename Pred>
bool journey_wait_for(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class MaintRunJourneyE2E : public ::testing::Test, public MaintJourney {};

TEST_F(MaintRunJourneyE2E, ALabelledIssueBecomesAVerifiedDraftPullRequest) {
  issue(7);
  gh_.answer(gh_call("issue list *").stdout_text(R"([{"number":7}])"));
  enroll();
  auto up = sb_.run({"up", "--repo", "octo/app"});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  EXPECT_EQ(split_lines(up.out).back(),
            "ready: " + sb_.data_home().string() + " (settings: `quillhart config show`)");

  auto r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("issue 7\nPASS real       admit          octocat has write on octo/app\n", 0), 0u) << r.out;
  const std::string job = job_id_of(r.out);
  ASSERT_FALSE(job.empty()) << r.out;
  EXPECT_NE(r.out.find("\njob: " + job + " (completed)\npr: https://github.com/octo/app/pull/12\nresult: PASS\n"),
            std::string::npos)
      << r.out;

  // The branch on origin is the fix, committed by the maintenance identity.
  const std::string head(trim(sb_.git({"rev-parse", "refs/heads/quillhart/issue-7"}, origin_)));
  EXPECT_EQ(sb_.git({"log", "-1", "--format=%an", "refs/heads/quillhart/issue-7"}, origin_), "Quillhart maintenance\n");
  EXPECT_EQ(sb_.git({"show", "refs/heads/quillhart/issue-7:src/app.txt"}, origin_), "fixed\n");

  // One draft pull request, its body the bytes of pr-body.md.
  const auto created = calls_starting("pr", "create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(std::find(created[0].begin(), created[0].end(), "--draft"), created[0].end());
  const auto all = gh_.calls();
  size_t create_index = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].size() > 1 && all[i][0] == "pr" && all[i][1] == "create") create_index = i + 1;
  }
  const std::string body = journey_read(workspace(7) / ".quillhart" / "pr-body.md");
  EXPECT_FALSE(body.empty());
  EXPECT_EQ(gh_.body_file(create_index), body);

  // The job names the evidence by the digest of evidence.json.
  const nlohmann::json got = job_json(job);
  ASSERT_TRUE(got.is_object());
  const nlohmann::json& record = got.contains("job") ? got["job"] : got;
  EXPECT_EQ(record.value("pr_url", ""), "https://github.com/octo/app/pull/12") << got.dump(2);
  EXPECT_EQ(record.value("head_sha", ""), head) << got.dump(2);
  ASSERT_TRUE(record["evidence_ref"].is_string()) << got.dump(2);
  const fs::path evidence = sb_.data_home() / record["evidence_ref"].get<std::string>() / "evidence.json";
  ASSERT_TRUE(fs::exists(evidence)) << evidence;
  EXPECT_EQ(record.value("evidence_sha256", ""), sha256_hex(journey_read(evidence)));

  // The clone and the evidence are private.
  EXPECT_EQ(file_mode(sb_.data_home() / "maintenance-work" / "octo--app"), 0700u);
  EXPECT_EQ(file_mode(sb_.data_home() / "maintenance-evidence" / job), 0700u);
  EXPECT_EQ(file_mode(evidence.parent_path()), 0700u);

  // A second run leaves the published issue alone and succeeds.
  auto again = run();
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("skipped: already has a draft PR from " + job +
                           " (https://github.com/octo/app/pull/12); run with --issue 7 to start a new revision\n"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(calls_starting("pr", "create").size(), 1u);

  // As JSON: the same skip, keys sorted, the job completed.
  RunOptions json_opts;
  json_opts.args = {"maint", "run", "--repo", "octo/app", "--label", "maintenance", "--json"};
  auto as_json = sb_.run(json_opts);
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  const auto doc = nlohmann::json::parse(as_json.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << as_json.out;
  ASSERT_EQ(doc["results"].size(), 1u);
  EXPECT_EQ(doc["results"][0]["issue_number"], 7);
  EXPECT_EQ(doc["results"][0]["job"]["state"], "completed");
  EXPECT_TRUE(doc["results"][0]["error"].is_null());
  EXPECT_EQ(as_json.out.find("\"error\""), as_json.out.find('"', as_json.out.find("{", 2)));
}

TEST_F(MaintRunJourneyE2E, AWorkspaceLockedByAnotherProcessIsSkippedAndTheNextIssueRuns) {
  issue(7);
  issue(8, "Second bug");
  gh_.answer(gh_call("issue list *").stdout_text(R"([{"number":7},{"number":8}])"));
  enroll();
  // Another process holds issue 7's workspace lock (this test's own, with
  // flock, as a `maint run` holds it).
  for (const fs::path& dir : {sb_.data_home() / "maintenance-work", sb_.data_home() / "maintenance-work" / "octo--app",
                              workspace(7), sb_.data_home() / "maintenance-work" / "locks"}) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
  }
  const fs::path lock_path = sb_.data_home() / "maintenance-work" / "locks" /
                             (sha256_hex(fs::canonical(workspace(7)).native()).substr(0, 24) + ".lock");
  const int fd = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

  auto r = run();
  ::close(fd);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "quillhart: 1 of 2 maintenance jobs did not finish with a draft PR\n");
  EXPECT_NE(r.out.find("issue 7\nskipped: " + workspace(7).string() + " is in use by another `maint run`\njob: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" (queued)\nresult: FAIL\nissue 8\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" (completed)\npr: https://github.com/octo/app/pull/12\nresult: PASS\n"), std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(workspace(7) / ".git"));
  EXPECT_EQ(sb_.git({"show", "refs/heads/quillhart/issue-8:src/app.txt"}, origin_), "fixed\n");
}

TEST_F(MaintRunJourneyE2E, CancelDuringATurnStopsTheProviderAndTheJob) {
  issue(7);
  enroll();
  const fs::path started = sb_.dir() / "turn-started";
  journey_write(fix_script_, "touch '" + started.string() + "'\nexec sleep 600\n");
  auto running = std::async(std::launch::async, [&] { return run({"--issue", "7"}); });
  ASSERT_TRUE(journey_wait_for([&] { return fs::exists(started); })) << "the turn never started";
  auto status = sb_.run({"maint", "status", "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const std::string job = nlohmann::json::parse(status.out)["jobs"][0]["job_id"];
  auto cancel = sb_.run({"maint", "cancel", job});
  EXPECT_EQ(cancel.exit_code, 0) << cancel.err;
  const RunResult r = running.get();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("job: " + job + " (cancelled)\n"), std::string::npos) << r.out;
  EXPECT_EQ(job_json(job)["job"]["state"], "cancelled");
  EXPECT_TRUE(calls_starting("pr", "create").empty());
}

TEST_F(MaintRunJourneyE2E, AChangedTitleKeysANewJobAndLeavesTheOldOne) {
  issue(7);
  enroll();
  journey_write(fix_script_, "exit 0\n");  // the provider changes nothing: the job fails
  auto first = run({"--issue", "7"});
  EXPECT_EQ(first.exit_code, 1);
  const std::string old_job = job_id_of(first.out);
  ASSERT_FALSE(old_job.empty()) << first.out;
  const std::string old_state = job_json(old_job)["job"]["state"];

  github_again();
  issue(7, "Crash on empty input, also on blanks");
  auto second = run({"--issue", "7"});
  const std::string new_job = job_id_of(second.out);
  ASSERT_FALSE(new_job.empty()) << second.out;
  EXPECT_NE(new_job, old_job);
  EXPECT_EQ(job_json(old_job)["job"]["state"], old_state);
  const nlohmann::json new_digest = job_json(new_job)["job"]["issue_revision_digest"];
  EXPECT_TRUE(new_digest.is_string());
  EXPECT_NE(new_digest, job_json(old_job)["job"]["issue_revision_digest"]);

  // The old job, retried by its id after another change, is re-keyed to the
  // issue's new revision, and says so.
  ASSERT_EQ(sb_.run({"maint", "retry", old_job}).exit_code, 0);
  github_again();
  issue(7, "Crash on empty input and on blank input");
  auto third = run({"--job-id", old_job});
  EXPECT_EQ(job_id_of(third.out), old_job) << third.out << third.err;
  const std::string rekeyed = job_json(old_job)["job"]["issue_revision_digest"];
  EXPECT_NE(rekeyed, new_digest.get<std::string>());
  auto events = sb_.run({"maint", "events", old_job});
  EXPECT_NE(events.out.find("the issue changed; now runs revision " + rekeyed + " (was "), std::string::npos)
      << events.out;
}

// A required check that exits 0 and prints nothing cannot be shown to have
// run, so the evidence does not verify; the run's step table, the job's
// failure and its history name the check and why.
TEST_F(MaintRunJourneyE2E, AQuietRequiredCheckIsNamedWhenTheEvidenceDoesNotVerify) {
  issue(7);
  auto enrolled = sb_.run(octo_app_enroll_args(
      {"--check", R"(unit=["python3","tests/test_more.py"])", "--check", R"(quiet=["true"])"}));
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  auto r = run({"--issue", "7"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string job = job_id_of(r.out);
  ASSERT_FALSE(job.empty()) << r.out;
  const std::string why = "required check quiet printed nothing, so the evidence cannot show it ran";
  const std::string detail = "the evidence bundle did not verify: " + why;
  EXPECT_NE(r.out.find("\nFAIL real       evidence       bundle did not verify: " + why + "\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nfailure: evidence_failure: " + detail + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(job_json(job)["job"]["failure"]["detail"], detail);
  auto got = sb_.run({"maint", "get", job});
  EXPECT_NE(got.out.find("\n  failure   evidence_failure: " + detail + "\n"), std::string::npos) << got.out;
  auto events = sb_.run({"maint", "events", job});
  EXPECT_NE(events.out.find(" evidence_generating -> failed ["), std::string::npos) << events.out;
  EXPECT_NE(events.out.find(why), std::string::npos) << events.out;
  EXPECT_TRUE(calls_starting("pr", "create").empty());
}

// Contracts that cannot be made: the job fails at the step "contract" with
// category configuration, before any provider runs.
struct UnmadeContract {
  const char* name;
  std::string body;
  std::string detail;
};

const UnmadeContract kUnmadeContracts[] = {
    {"EmptyBody", "", "Complete issue body is missing, oversized or contains control characters"},
    {"BlankBody", " \n\t ", "Complete issue body is missing, oversized or contains control characters"},
    {"OversizedBody", std::string(32769, 'x'),
     "Complete issue body is missing, oversized or contains control characters"},
};

class UnmadeContractE2E : public MaintRunJourneyE2E, public ::testing::WithParamInterface<UnmadeContract> {};

TEST_P(UnmadeContractE2E, FailsTheContractStep) {
  const UnmadeContract& c = GetParam();
  issue(7, "Crash on empty input", c.body);
  enroll();
  auto r = run({"--issue", "7"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("FAIL real       contract       " + c.detail + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("failure: configuration: " + c.detail + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(journey_read(sb_.dir() / "turns"), "");
  EXPECT_TRUE(calls_starting("pr", "create").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, UnmadeContractE2E, ::testing::ValuesIn(kUnmadeContracts),
                         [](const auto& info) { return std::string(info.param.name); });

// A policy file never holds an empty reproduction list: the run refuses the
// policy before any issue, and no job is made.
TEST_F(MaintRunJourneyE2E, APolicyWithoutReproductionIsRefusedBeforeAnyJob) {
  issue(7);
  enroll();
  const fs::path policy = sb_.data_home() / "maintenance" / "octo--app" / "policy.json";
  auto doc = nlohmann::json::parse(journey_read(policy));
  doc["reproductionIds"] = nlohmann::json::array();
  journey_write(policy, doc.dump());
  auto r = run({"--issue", "7"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quillhart: Reproduction IDs must contain 1–32 entries\n");
  auto status = sb_.run({"maint", "status", "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_TRUE(nlohmann::json::parse(status.out)["jobs"].empty()) << status.out;
}

// A job parked on claude's limit is retried: the next run keeps the private
// clone as the job left it (no refresh, no second clone) and finishes it.
TEST_F(MaintRunJourneyE2E, AJobWaitingOnAProviderLimitKeepsItsWorkspace) {
  issue(7);
  enroll();
  const fs::path half = sb_.dir() / "half.sh";
  journey_write(half, "printf 'half\\n' > src/app.txt\n");
  standin("STANDIN_SESSION_ID=sess-1\nSTANDIN_RUN_SCRIPT_1=" + half.string() +
          "\nSTANDIN_RUN_OUTPUT_1=Claude AI usage limit reached\nSTANDIN_RUN_SCRIPT=" + fix_script_.string() + "\n");
  auto parked = run({"--issue", "7", "--provider-order", "claude"});
  EXPECT_EQ(parked.exit_code, 1) << parked.out << parked.err;
  const std::string job = job_id_of(parked.out);
  ASSERT_FALSE(job.empty()) << parked.out;
  ASSERT_NE(parked.out.find("job: " + job + " (waiting_for_provider)\n"), std::string::npos) << parked.out;

  auto retried = sb_.run({"maint", "retry", job});
  ASSERT_EQ(retried.exit_code, 0) << retried.err;
  auto resumed = run({"--job-id", job});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  EXPECT_NE(resumed.out.find("PASS real       workspace      kept as the waiting job left it\n"), std::string::npos)
      << resumed.out;
  EXPECT_NE(resumed.out.find("job: " + job + " (completed)\n"), std::string::npos) << resumed.out;
  EXPECT_EQ(calls_starting("repo", "clone").size(), 1u);
}

// Jobs whose running process went away (their leases ran out) are named on
// standard error before the work list, whatever their repository.
TEST_F(MaintRunJourneyE2E, JobsWithExpiredLeasesAreNamedBeforeTheWorkList) {
  enroll();
  std::vector<std::string> expired;
  {
    auto store = job_store_open(sb_.data_home());
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    constexpr int64_t kLongAgo = 1'768'014'900'000;  // 2026-01-10T03:15:00Z
    for (const char* repository : {"octo/app", "acme/api", "octo/app"}) {
      JobCreateRequest request;
      request.tenant_id = "local";
      request.owner = "local-operator";
      request.repository = repository;
      request.repository_id = 42;
      request.issue_number = expired.size() + 1;
      request.branch = "quillhart/issue-" + std::to_string(request.issue_number);
      auto made = job_store_create_job(*store, request, kLongAgo);
      ASSERT_TRUE(made.ok()) << made.error().to_string();
      if (expired.size() < 2) {
        ASSERT_TRUE(job_store_acquire_lease(*store, "local", made->job.job_id, "gone-worker", kLongAgo).ok());
      }
      expired.push_back(made->job.job_id);
    }
    expired.pop_back();  // the third job was never leased
  }
  auto r = run({"--issue", "0"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  std::vector<std::string> lines;
  for (std::string_view line : split_lines(r.err)) lines.emplace_back(line);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  std::sort(lines.begin(), lines.end() - 1);
  std::vector<std::string> wanted;
  for (const std::string& id : expired) {
    wanted.push_back(id + ": the process running it stopped; it stays blocked until `quillhart maint retry " + id +
                     "`");
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.push_back("quillhart: --issue must be a positive issue number");
  EXPECT_EQ(lines, wanted);
  // Reported once: the next run finds nothing left to recover.
  auto again = run({"--issue", "0"});
  EXPECT_EQ(again.err, "quillhart: --issue must be a positive issue number\n");
}

}  // namespace
}  // namespace qh::test
