// `quillhart maint status|get|events|cancel|retry` through the real binary
// on job stores prepared in the test, a store kept by release 0.7.0 among
// them.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "maintenance/policy/policy_fixture.h"
#include "maintenance/policy/policy_json.h"
#include "maintenance/job_store/job_create.h"
#include "maintenance/job_store/job_lease.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_provider_order.h"
#include "maintenance/job_store/job_recovery.h"
#include "maintenance/job_store/job_store_db.h"
#include "maintenance/job_store/job_store_schema.h"
#include "store/statement.h"
#include "support/run_binary.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// The value is in milliseconds; adding 1000 moves an event one second later in the printed event
// times.
constexpr int64_t kT0 = 1'768'014'900'000;  // 2026-01-10T03:15:00Z
// The id is "job-" plus 32 lowercase hex digits, which is well-formed, but no test creates a job
// with it.
const std::string kUnknown = "job-0123456789abcdef0123456789abcdef";

// The test opens the store in-process through store() and runs the binary on the same file in the
// sandbox's data home. run() prefixes "maint" to every command.
class MaintJobsE2E : public ::testing::Test {
 protected:
  fs::path store_file() const { return sb_.data_home() / "maintenance-claims" / "maintenance-claims.sqlite3"; }

  // The store is opened on first use and cached. Tests that never call this leave no database
  // behind, and store_.reset() makes the next call open it again.
  JobStore& store() {
    if (!store_) {
      auto opened = job_store_open(sb_.data_home());
      EXPECT_TRUE(opened.ok()) << opened.error().to_string();
      store_.emplace(std::move(*opened));
    }
    return *store_;
  }

  // Tenant, owner and repository_id 42 are fixed whatever the repository is; at becomes the
  // creation time that status pages sort by.
  JobRecord create(uint64_t issue, int64_t at = kT0, std::string repository = "octo/app") {
    JobCreateRequest r;
    r.tenant_id = "local";
    r.owner = "local-operator";
    r.repository = std::move(repository);
    r.repository_id = 42;
    r.issue_number = issue;
    r.branch = "quillhart/issue-" + std::to_string(issue);
    auto made = job_store_create_job(store(), r, at);
    EXPECT_TRUE(made.ok()) << made.error().to_string();
    return made->job;
  }

  // The SQL is run as given; callers splice in only job ids and states chosen by the test.
  void sql(const std::string& text) {
    Status done = sqlite_exec(store().conn(), text);
    ASSERT_TRUE(done.ok()) << done.error().to_string() << "\n" << text;
  }

  // This writes the state column directly, with no lease, transition or event, so the job simply
  // appears in that state.
  void set_state(const JobRecord& job, const std::string& state) {
    sql("UPDATE jobs SET state='" + state + "' WHERE job_id='" + job.job_id + "'");
  }

  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "maint");
    return sb_.run(args);
  }

  Sandbox sb_;
  // The store is held in an optional so it can be opened late and closed by reset().
  std::optional<JobStore> store_;
};

TEST_F(MaintJobsE2E, StatusWithoutAStore) {
  // State names are matched case-sensitively; "Running" is refused with the full list of 18
  // states.
  auto bad_state = run({"status", "--state", "Running"});
  EXPECT_EQ(bad_state.exit_code, 1);
  EXPECT_EQ(bad_state.err,
            "quillhart: --state Running is not a job state (queued, admitted, claimed, preparing, reproducing, "
            "running, waiting_for_provider, limit_detected, handing_off, resumed, checking, evidence_generating, "
            "opening_pr, completed, failed, cancelled, timed_out, blocked)\n");
  auto empty = run({"status", "--state", "running"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "no maintenance jobs yet\n");
  auto repo = run({"status", "--repo", "acme/api"});
  EXPECT_EQ(repo.out, "no maintenance jobs for acme/api\n");
  auto json = run({"status", "--repo", "acme/api", "--json"});
  // Even with no store, the JSON shape keeps both keys: an empty jobs array and a null
  // next_cursor.
  EXPECT_EQ(json.out, "{\n  \"jobs\": [],\n  \"next_cursor\": null\n}\n");
  // Without a store, all four commands give the same "no job … in this $QUILLHART_HOME" message.
  // With a store, events and cancel word it differently, as later tests show.
  for (const char* command : {"get", "events", "cancel", "retry"}) {
    auto r = run({command, kUnknown});
    EXPECT_EQ(r.exit_code, 1) << command;
    EXPECT_EQ(r.err, "quillhart: no job " + kUnknown + " in this $QUILLHART_HOME\n") << command;
  }
  // None of these commands, cancel and retry included, creates the store directory.
  EXPECT_FALSE(fs::exists(sb_.data_home() / "maintenance-claims"));
}

// Something else where the store's file belongs is no empty store: every
// command says what is wrong and where, and nothing blocks on a pipe.
TEST_F(MaintJobsE2E, AStoreThatIsNotARegularFileIsAnError) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
  };
  // The three cases are a FIFO, a directory and a symlink whose target does not exist; each must
  // give the same refusal.
  const std::vector<Case> cases = {
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"link to nothing", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }},
  };
  const std::string refusal =
      "quillhart: Maintenance claim database must be a private regular file: " + store_file().string() +
      " is not a regular file\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The directory is cleared and recreated, so each case starts with only its own object at the
    // store path.
    fs::remove_all(store_file().parent_path());
    fs::create_directories(store_file().parent_path());
    c.make(store_file());
    for (std::vector<std::string> args : {std::vector<std::string>{"status"}, {"get", kUnknown}}) {
      auto r = run(args);
      EXPECT_EQ(r.exit_code, 1) << args[0];
      EXPECT_EQ(r.out, "") << args[0];
      EXPECT_EQ(r.err, refusal) << args[0];
    }
  }
}

TEST_F(MaintJobsE2E, StatusPagesNewestFirst) {
  const JobRecord a = create(1, kT0);
  const JobRecord b = create(2, kT0 + 1000);
  const JobRecord c = create(3, kT0 + 2000, "acme/api");
  sql("UPDATE jobs SET current_provider='claude', pr_url='https://github.com/octo/app/pull/9' WHERE job_id='" +
      b.job_id + "'");
  // Creation times step by 1000 ms, so c, b, a is newest first. The cursor is the last shown row's
  // created_at_ms, ":" and its job id, here 1768014901000 with b's id.
  auto page = run({"status", "--limit", "2"});
  ASSERT_EQ(page.exit_code, 0) << page.err;
  const std::string cursor = std::to_string(kT0 + 1000) + ":" + b.job_id;
  EXPECT_EQ(page.out, c.job_id + " | acme/api#3 | queued | attempt 0 | provider - | pr -\n" + b.job_id +
                          " | octo/app#2 | queued | attempt 0 | provider claude | pr "
                          "https://github.com/octo/app/pull/9\nmore: --cursor " +
                          cursor + "\n");
  // Resuming after b leaves only a. No "more:" line follows, because the page is not full.
  auto next = run({"status", "--limit", "2", "--cursor", cursor});
  EXPECT_EQ(next.out, a.job_id + " | octo/app#1 | queued | attempt 0 | provider - | pr -\n");
  // The repo and state filters drop c, leaving b then a, and next_cursor is null since nothing
  // remains.
  auto filtered = run({"status", "--repo", "octo/app", "--state", "queued", "--json"});
  const auto j = nlohmann::json::parse(filtered.out);
  ASSERT_EQ(j["jobs"].size(), 2u);
  EXPECT_EQ(j["jobs"][0]["job_id"], b.job_id);
  EXPECT_TRUE(j["next_cursor"].is_null());
  auto bad_limit = run({"status", "--limit", "101"});
  EXPECT_EQ(bad_limit.err, "quillhart: Page limit must be 1–100\n");
  auto bad_cursor = run({"status", "--cursor", "x"});
  EXPECT_EQ(bad_cursor.err, "quillhart: Page cursor is invalid\n");
}

TEST_F(MaintJobsE2E, GetShowsTheJobItsAttemptsAndItsPr) {
  const JobRecord job = create(7);
  sql("UPDATE jobs SET state='failed', current_provider='codex', head_sha='" + std::string(40, 'a') +
      "', evidence_ref='maintenance-evidence/x/attempt-1', failure_category='provider_limit', "
      "pr_url='https://github.com/octo/app/pull/3', "
      "failure_detail='codex hit its limit', attempt_number=1, handoff_count=1, cancel_requested_by='local-operator', "
      "cancel_requested_at_ms=5 WHERE job_id='" +
      job.job_id + "'");
  // Rows are attempt 1, turns 1 and 2. The NULL session_ref is why the second line shows no
  // "(session …)".
  sql("INSERT INTO job_attempts (job_id, attempt_number, turn, provider, session_ref, started_at_ms, outcome) VALUES "
      "('" +
      job.job_id + "', 1, 1, 'codex', 's-1', 1, 'limited'), ('" + job.job_id + "', 1, 2, 'claude', NULL, 2, 'failed')");
  // The values are positional with no column list, so their order must match the job_prs schema.
  sql("INSERT INTO job_prs VALUES (42, 'quillhart/issue-7', 'local', 'https://github.com/octo/app/pull/3', '" +
      std::string(40, 'a') + "', '" + job.job_id + "', '" + job.job_id + "', 1, 2)");
  auto r = run({"get", job.job_id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // "1.2" is attempt_number.turn. The "next" advice follows from failure_category provider_limit,
  // and the cancel line from cancel_requested_by.
  EXPECT_EQ(r.out, "job " + job.job_id +
                       "\n"
                       "  issue     octo/app#7\n"
                       "  state     failed\n"
                       "  attempt   1 (handoffs 1)\n"
                       "  provider  codex\n"
                       "  branch    quillhart/issue-7\n"
                       "  head      " +
                       std::string(40, 'a') +
                       "\n"
                       "  evidence  maintenance-evidence/x/attempt-1 (partial, unverified)\n"
                       "  pr        https://github.com/octo/app/pull/3\n"
                       "  failure   provider_limit: codex hit its limit\n"
                       "  next      Wait for the provider limit to reset or add another authorized provider, then "
                       "retry.\n"
                       "  cancel    requested by local-operator\n"
                       "  attempt 1.1 codex limited (session s-1)\n"
                       "  attempt 1.2 claude failed\n");
  auto json = run({"get", job.job_id, "--json"});
  const auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["job"]["state"], "failed");
  EXPECT_EQ(j["attempts"].size(), 2u);
  EXPECT_EQ(j["pr"]["url"], "https://github.com/octo/app/pull/3");
  // Keys are sorted here too: "attempts" comes before "job".
  EXPECT_LT(json.out.find("\"attempts\""), json.out.find("\"job\""));
  // An id in upper case is not found, so ids are matched exactly as stored.
  auto upper = run({"get", "job-0123456789ABCDEF0123456789ABCDEF"});
  EXPECT_EQ(upper.err, "quillhart: no job job-0123456789ABCDEF0123456789ABCDEF in this $QUILLHART_HOME\n");
  EXPECT_EQ(run({"get", kUnknown}).err, "quillhart: no job " + kUnknown + " in this $QUILLHART_HOME\n");
}

TEST_F(MaintJobsE2E, EventsInTextAndJson) {
  const JobRecord job = create(7);
  auto lease = job_store_acquire_lease(store(), "local", job.job_id, "worker-1", kT0);
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(job_store_transition_job(store(), *lease, JobState::Admitted, JobTransition{}, kT0 + 1000).ok());
  // A cancel request while the lease is live records only its source state.
  ASSERT_TRUE(job_store_cancel_job(store(), "local", job.job_id, "local-operator", kT0 + 2000).ok());
  // Seq 1 to 4 are the four events shown below, so these ten notes take seq 5 to 14 and "--after
  // 13" returns only seq 14, "note 9".
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(job_store_append_leased_event(store(), *lease, "note " + std::to_string(i), kT0 + 3000).ok());
  }
  auto r = run({"events", job.job_id, "--limit", "4"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The transition event has an empty detail, which leaves a trailing space after "[worker-1]".
  EXPECT_EQ(r.out,
            "   1 2026-01-10T03:15:00Z created -> queued [local-operator] octo/app issue #7\n"
            "   2 2026-01-10T03:15:00Z note [worker-1] process started\n"
            "   3 2026-01-10T03:15:01Z transition queued -> admitted [worker-1] \n"
            "   4 2026-01-10T03:15:02Z cancel_requested [local-operator] the running process stops at its next "
            "checkpoint\n");
  auto after = run({"events", job.job_id, "--after", "13", "--json"});
  const auto j = nlohmann::json::parse(after.out);
  ASSERT_EQ(j["events"].size(), 1u);
  EXPECT_EQ(j["events"][0]["seq"], 14);
  EXPECT_EQ(j["events"][0]["kind"], "note");
  EXPECT_TRUE(j["events"][0]["from"].is_null());
  EXPECT_EQ(j["events"][0]["detail"], "note 9");
  // --limit 0 is accepted and still prints exactly one line.
  auto zero = run({"events", job.job_id, "--limit", "0"});
  EXPECT_EQ(std::count(zero.out.begin(), zero.out.end(), '\n'), 1);
  // With a store present, an unknown id for events gives the shorter "job not found".
  auto unknown = run({"events", kUnknown});
  EXPECT_EQ(unknown.err, "quillhart: job not found\n");
}

TEST_F(MaintJobsE2E, CancelByState) {
  const JobRecord queued = create(1);
  const JobRecord done = create(2);
  set_state(done, "completed");
  const JobRecord running = create(3);
  // The lease is taken at a time far past the present, so it is still live when the binary checks
  // it and cancel can only be requested.
  auto lease = job_store_acquire_lease(store(), "local", running.job_id, "worker-1", 4'000'000'000'000);
  ASSERT_TRUE(lease.ok());
  // A queued job with no lease is cancelled at once.
  auto r = run({"cancel", queued.job_id});
  EXPECT_EQ(r.out, queued.job_id + " cancelled\n");
  // Cancelling a completed job is not an error: exit 0 and an "already completed" line.
  r = run({"cancel", done.job_id});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, done.job_id + " is already completed\n");
  r = run({"cancel", running.job_id});
  // The message names "queued" because the job's state is still queued; only the request is
  // recorded.
  EXPECT_EQ(r.out, running.job_id +
                       " cancel requested while queued; the running process stops at its next "
                       "checkpoint\n");
  auto json = run({"cancel", running.job_id, "--json"});
  EXPECT_EQ(nlohmann::json::parse(json.out)["job"]["cancel_requested_by"], "local-operator");
  r = run({"cancel", kUnknown});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quillhart: cancel " + kUnknown + ": job not found\n");
}

TEST_F(MaintJobsE2E, RetryByStateAndProviderOrder) {
  const JobRecord failed = create(1);
  set_state(failed, "failed");
  // The limited attempt's resets_at_ms is far in the future, which makes retry print the reset
  // notice below.
  sql("INSERT INTO job_attempts (job_id, attempt_number, turn, provider, started_at_ms, outcome, resets_at_ms) "
      "VALUES ('" +
      failed.job_id + "', 1, 1, 'codex', 1, 'limited', 4000000000000)");
  // " Claude " is trimmed and lower-cased before it is checked and stored, as the stored order
  // ["claude"] shows.
  auto r = run({"retry", failed.job_id, "--provider-order", " Claude "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, failed.job_id +
                       " queued again; start it with `quillhart maint run --repo octo/app --label <label> "
                       "--job-id " +
                       failed.job_id +
                       "`\ncodex reported that its limit resets at 2096-10-02T07:06:40Z; until then the run "
                       "continues with another provider you already authorized, or waits again.\n");
  // The in-process store is closed so the next store() opens it afresh and reads the order the
  // binary wrote.
  store_.reset();
  auto order = job_store_get_provider_order(store(), failed.job_id);
  ASSERT_TRUE(order.ok());
  EXPECT_EQ(*order, std::vector<std::string>{"claude"});

  const JobRecord running = create(2);
  set_state(running, "running");
  EXPECT_EQ(run({"retry", running.job_id}).err,
            "quillhart: retry " + running.job_id + ": the job is running; cancel it before retrying\n");

  const JobRecord admitted = create(3);
  set_state(admitted, "admitted");
  // An admitted job is not retried: its state stays admitted and no provider order is reported.
  r = run({"retry", admitted.job_id, "--provider-order", "codex", "--json"});
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["job"]["state"], "admitted");
  EXPECT_TRUE(j["provider_order"].is_null());
  EXPECT_EQ(run({"retry", admitted.job_id}).out, admitted.job_id + " is admitted\n");

  const JobRecord done = create(4);
  set_state(done, "completed");
  EXPECT_EQ(run({"retry", done.job_id}).out, done.job_id + " already completed with its draft PR\n");

  EXPECT_EQ(run({"retry", failed.job_id, "--provider-order", "gemini"}).err,
            "quillhart: --provider-order: gemini is not a maintenance provider; use claude or codex\n");
  // With an enrollment, the order must follow its policy.
  MaintenancePolicy claude_only = sample_policy();
  claude_only.providers = {PolicyProvider::Claude};
  claude_only.budget.max_handoffs = 0;
  sb_.dir().write("qh-home/maintenance/octo--app/policy.json", *maintenance_policy_to_pretty_json(claude_only));
  // The earlier retry queued this job again, so it is set back to failed; that way the refusal
  // below comes from the policy, not from the state.
  set_state(failed, "failed");
  EXPECT_EQ(run({"retry", failed.job_id, "--provider-order", "codex"}).err,
            "quillhart: --provider-order: codex is not approved by this repository's policy, which allows claude; "
            "add it to the policy's providers first\n");
}

TEST_F(MaintJobsE2E, AStoreOfRelease070IsImportedOnItsFirstOpen) {
  const fs::path dir = sb_.data_home() / "maintenance-claims";
  fs::create_directories(dir);
  // The data home and the store directory are made owner-only before the store file is created.
  fs::permissions(sb_.data_home(), fs::perms::owner_all);
  fs::permissions(dir, fs::perms::owner_all);
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(store_file().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    SqliteDb db(raw);
    // The old schema and one claim row are written through raw SQLite. The row's 42 and 5 reappear
    // below as the repository id and issue #5.
    ASSERT_TRUE(sqlite_exec(db.get(), kClaimsHalfBatch).ok());
    ASSERT_TRUE(sqlite_exec(db.get(), "INSERT INTO maintenance_claims VALUES (42, 5, '" + std::string(64, 'd') +
                                          "', 'v1', 'maint-7-abcdefabcdef', 1768014900000, '')")
                    .ok());
  }
  fs::permissions(store_file(), fs::perms::owner_read | fs::perms::owner_write);
  sb_.dir().write("qh-home/maintenance/octo--app/policy.json", *maintenance_policy_to_pretty_json(sample_policy()));
  auto first = run({"status"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // A job id is "job-" plus 32 hex digits, 36 characters in all, so it opens each status line.
  const std::string id = first.out.substr(0, 36);
  EXPECT_EQ(first.out, id + " | octo/app#5 | blocked | attempt 0 | provider - | pr -\n");
  auto second = run({"status"});
  // A second open gives identical output, so the import runs once and adds no duplicate job.
  EXPECT_EQ(second.out, first.out);
  auto events = run({"events", id});
  EXPECT_NE(events.out.find(" migrated -> blocked [quillhart] imported from the 0.7.0 claim store: 0.7.0 claimed the "
                            "issue but recorded no attempt; retry with `quillhart maint retry " +
                            id + "`\n"),
            std::string::npos)
      << events.out;
  // The imported job has exactly one event, the migration to blocked.
  EXPECT_EQ(std::count(events.out.begin(), events.out.end(), '\n'), 1);
  // A blocked imported job can be retried directly; the reset notice is absent because the job has
  // no attempts.
  auto retried = run({"retry", id});
  EXPECT_EQ(retried.out, id +
                             " queued again; start it with `quillhart maint run --repo octo/app --label <label> "
                             "--job-id " +
                             id + "`\n");
}

}  // namespace
}  // namespace qh::test
