// The GitHub poll worker as the scheduler starts it: the real binary with a
// lease pipe on its standard input, a project whose origin is on github.com,
// and the stand-in gh answering from files under the sandbox's home.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "automations/github_records.h"
#include "core/clock.h"
#include "store/statement.h"
#include "support/automation_rows.h"
#include "support/conversation_rows.h"
#include "support/gh_standin.h"
#include "support/run_binary.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int64_t kGithubPollWorkerActivated = 1767225600000;  // 2026-01-01T00:00:00Z

// Builds one issue in the shape the GitHub API returns. Only the number and updated_at vary
// between items, and the later updated_at is what the cursor moves to.
json raw_item(uint64_t number, const std::string& updated) {
  return json{{"number", number},
              {"title", "Issue " + std::to_string(number)},
              {"body", "Steps to reproduce"},
              {"html_url", "https://github.com/Acme/Widget/issues/" + std::to_string(number)},
              {"user", {{"login", "mona"}}},
              {"author_association", "COLLABORATOR"},
              {"labels", json::array()},
              {"created_at", "2026-01-02T00:00:00Z"},
              {"updated_at", updated}};
}

// The fixture holds a git project whose origin names Acme/Widget on github.com, a store with a
// five-minute issue-update watch at version 4, and poll state whose activation and cursor both sit
// at kGithubPollWorkerActivated.
class GithubPollWorkerTest : public ::testing::Test {
 public:
  void SetUp() override {
    project_ = fs::canonical(sb_.work()) / "project";
    sb_.git_init(project_);
    sb_.git({"remote", "add", "origin", "git@github.com:Acme/Widget.git"}, project_);
    store_dir_ = make_store_dir(sb_.data_home());
    automation_ = command_automation(project_, "/bin/true");
    automation_.config.trigger =
        GithubTrigger{GithubWatch{"origin", "Acme/Widget", GithubResource::Issue, GithubActivity::Updated, {}}};
    automation_.config.interval_minutes = 5;
    automation_.version = 4;
    // next_run_at is set to the activation time, which is already past, so the first pass is due.
    automation_.next_run_at = kGithubPollWorkerActivated;
    TaskStore store = open_test_store(store_dir_);
    store_automation(store, automation_);
    state_.automation_id = automation_.id;
    state_.generation = "0b7c2f0e-0f55-4d2c-9a57-3d4f0c7e1a11";
    state_.activated_at = kGithubPollWorkerActivated;
    state_.cursor_at = kGithubPollWorkerActivated;
    EXPECT_TRUE(github_poll_state_save(store, state_).ok());
  }

  // Runs one pass to its end with the lease held.
  int pass(int64_t version = 4, std::string generation = "") {
    // The worker arguments are the store directory, automation id, version and generation. An
    // empty generation means the fixture's own.
    LeasedWorker worker({"--quillhart-github-poll", store_dir_.string(), automation_.id, std::to_string(version),
                         generation.empty() ? state_.generation : generation},
                        sb_.env, sb_.work());
    // A timeout leaves the optional empty; the failed expectation then reports it and pass returns
    // -99.
    const auto code = worker.wait(120s);
    EXPECT_TRUE(code.has_value());
    EXPECT_EQ(worker.output(), "");
    return code.value_or(-99);
  }
  PollState stored_state() {
    TaskStore store = open_test_store(store_dir_);
    // Both layers must hold a value: the load must succeed and the state row must exist.
    return github_poll_state_load(store, automation_.id).value().value();
  }
  int64_t scalar(const std::string& sql) {
    TaskStore store = open_test_store(store_dir_);
    auto stmt = Statement::prepare(store.get(), sql).value();
    EXPECT_TRUE(stmt.step().value());
    return stmt.read_int64(0).value();
  }
  // Setting next_run_at to 1 makes the next pass due, whatever interval the previous pass
  // scheduled.
  void make_due() {
    TaskStore store = open_test_store(store_dir_);
    exec_sql(store, "UPDATE automations SET next_run_at=1");
  }

  Sandbox sb_;
  GhStandin gh_{sb_.home()};
  fs::path project_;
  fs::path store_dir_;
  Automation automation_;
  PollState state_;
};

TEST_F(GithubPollWorkerTest, StoresEventsThenAsksWithTheValidator) {
  gh_.answer(gh_call("api /repos/Acme/Widget/issues?*If-None-Match: W/\"v2\"").http(304, {{"ETag", "W/\"v2\""}}));
  gh_.answer(gh_call("api /repos/Acme/Widget/issues?*")
                 .http(200, {{"ETag", "W/\"v1\""}, {"X-Poll-Interval", "60"}})
                 .jq_over(json::array({raw_item(5, "2026-01-03T00:00:00Z"), raw_item(6, "2026-01-04T00:00:00.5Z")})
                              .dump())
                 .only_once());
  gh_.answer(gh_call("api /repos/Acme/Widget/issues?*").http(200, {{"ETag", "W/\"v2\""}}).jq_over("[]"));
  const int64_t before = clock_now_ms();
  ASSERT_EQ(pass(), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM automation_github_events WHERE run_id IS NULL AND generation='" +
                   state_.generation + "'"),
            2);
  PollState s = stored_state();
  // The cursor moves to the latest updated_at. 2026-01-04T00:00:00.5Z is 1767225600000 plus 3 ×
  // 86400000 plus 500, which gives 1767484800500.
  EXPECT_EQ(s.cursor_at, 1767484800500);
  EXPECT_EQ(s.etag, "W/\"v1\"");
  EXPECT_EQ(s.pending, 2u);
  EXPECT_EQ(s.failures, 0u);
  EXPECT_FALSE(s.error.has_value()) << *s.error;
  const int64_t next = scalar("SELECT next_run_at FROM automations");
  // The next run lands five minutes (5 × 60000 = 300000 ms) after the pass, bounded by the clock
  // read before and after it.
  EXPECT_GE(next, before + 300'000);
  EXPECT_LE(next, clock_now_ms() + 300'000);

  // The cursor moved, so the validator of the old window is not sent; the
  // next window's validator is, and a 304 keeps everything.
  for (int n = 0; n < 2; ++n) {
    make_due();
    ASSERT_EQ(pass(), 0);
  }
  const auto calls = gh_.calls();
  // The first pass gets the one-time 200 with two items and ETag v1. The second gets an empty 200
  // with ETag v2. The third sends v2 and gets 304.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].size(), 13u);
  EXPECT_EQ(calls[2].back(), "If-None-Match: W/\"v2\"");
  // The second and third calls share element 1, which differs from the first call's because the
  // cursor moved after the first pass.
  EXPECT_EQ(calls[2].at(1), calls[1].at(1));
  EXPECT_NE(calls[1].at(1), calls[0].at(1));
  EXPECT_EQ(stored_state().cursor_at, 1767484800500);
  // The 304 keeps the cursor, stores the validator it echoed, and adds no events.
  EXPECT_EQ(stored_state().etag, "W/\"v2\"");
  EXPECT_EQ(scalar("SELECT count(*) FROM automation_github_events"), 2);
}

TEST_F(GithubPollWorkerTest, FailuresBackOffPauseAndRateLimit) {
  // One HTTP 500 counts one failure and records a retry-with-backoff message. It pushes the next
  // run at least the five-minute interval out and leaves the watch enabled.
  gh_.answer(gh_call("api *").http(500).stdout_text("{}").exit(1).only_once());
  const int64_t before = clock_now_ms();
  ASSERT_EQ(pass(), 0);
  EXPECT_EQ(stored_state().failures, 1u);
  EXPECT_EQ(stored_state().error,
            "GitHub returned HTTP 500. Check your account, repository access, and API limits before resuming. Will "
            "retry with backoff.");
  EXPECT_GE(scalar("SELECT next_run_at FROM automations"), before + 300'000);
  EXPECT_EQ(scalar("SELECT enabled FROM automations"), 1);

  make_due();
  // The rate-limit reset is given in epoch seconds, one hour ahead.
  const int64_t reset = clock_now_ms() / 1000 + 3600;
  gh_.answer(gh_call("api *")
                 .http(403, {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", std::to_string(reset)}})
                 .exit(1)
                 .only_once());
  ASSERT_EQ(pass(), 0);
  EXPECT_EQ(stored_state().failures, 2u);
  // not_before is stored in milliseconds; the test allows 5000 ms of slack below the reset.
  EXPECT_GE(scalar("SELECT not_before FROM automation_github_runtime"), reset * 1000 - 5000);

  make_due();
  // A 404 as the third failure pauses the watch: it is disabled and its version goes from 4 to 5.
  // The cursor stays at activation because no pass succeeded.
  gh_.answer(gh_call("api *").http(404).exit(1));
  ASSERT_EQ(pass(), 0);
  EXPECT_EQ(stored_state().failures, 3u);
  EXPECT_TRUE(stored_state().error->ends_with(" Watch paused. Resolve the error, then reload and enable it to retry."));
  EXPECT_EQ(scalar("SELECT enabled FROM automations"), 0);
  EXPECT_EQ(scalar("SELECT version FROM automations"), 5);
  EXPECT_EQ(stored_state().cursor_at, kGithubPollWorkerActivated);
}

// gh_ has an answer ready, yet no case may call it or store an event. Each case re-stores the
// automation and poll state first and then applies its SQL.
TEST_F(GithubPollWorkerTest, PassesThatDoNothing) {
  gh_.answer(gh_call("api *").http(200).jq_over(json::array({raw_item(5, "2026-01-03T00:00:00Z")}).dump()));
  struct GithubPollWorkerCase {
    std::string name;
    std::string sql;  // run before the pass
    int64_t version = 4;
    std::string generation;
  };
  // In order, the cases are: version 3 against the stored 4, a generation other than the saved
  // one, next_run_at far in the future, disabled, deleted, and the poll state row removed.
  const std::vector<GithubPollWorkerCase> cases = {
      {"a stale version", "", 3, ""},
      {"another generation", "", 4, "6e0c9a55-3b8f-4f8e-9c51-0a2f3b1c4d5e"},
      {"not yet due", "UPDATE automations SET next_run_at=9000000000000", 4, ""},
      {"disabled", "UPDATE automations SET enabled=0", 4, ""},
      {"deleted", "UPDATE automations SET deleted=1", 4, ""},
      {"no watch state", "DELETE FROM automation_github_polls", 4, ""},
  };
  for (const auto& c : cases) {
    TaskStore store = open_test_store(store_dir_);
    store_automation(store, automation_);
    EXPECT_TRUE(github_poll_state_save(store, state_).ok());
    if (!c.sql.empty()) exec_sql(store, c.sql);
    EXPECT_EQ(pass(c.version, c.generation), 0) << c.name;
    EXPECT_TRUE(gh_.calls().empty()) << c.name;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM automation_github_events"), 0);
}

TEST_F(GithubPollWorkerTest, RemoteNamingAnotherRepositoryIsAFailure) {
  // origin now names acme/elsewhere instead of the watch's Acme/Widget. The pass exits 0 without
  // calling gh_ and records the error instead.
  sb_.git({"remote", "set-url", "origin", "https://github.com/acme/elsewhere"}, project_);
  ASSERT_EQ(pass(), 0);
  EXPECT_TRUE(gh_.calls().empty());
  EXPECT_EQ(stored_state().error, "The GitHub remote changed. Review and save the watch again Will retry with backoff.");
}

TEST_F(GithubPollWorkerTest, EndedLeaseRecordsNothing) {
  // The hanging answer keeps the worker inside its request, so the lease can be closed mid-call.
  gh_.answer(gh_call("api *").hangs());
  LeasedWorker worker({"--quillhart-github-poll", store_dir_.string(), automation_.id, "4", state_.generation},
                      sb_.env, sb_.work());
  // The lease is closed only after the call has been seen. The worker then exits 0 without
  // recording a failure, a check time or a new next_run_at.
  ASSERT_TRUE(wait_until([&] { return !gh_.calls().empty(); }, 60s));
  worker.close_lease();
  EXPECT_EQ(worker.wait(30s), 0);
  const PollState s = stored_state();
  EXPECT_EQ(s.failures, 0u);
  EXPECT_FALSE(s.last_checked_at.has_value());
  EXPECT_EQ(scalar("SELECT next_run_at FROM automations"), kGithubPollWorkerActivated);
}

TEST_F(GithubPollWorkerTest, StoreFailureIsTheWorkersOwn) {
  // The store path names a plain file holding "x". The worker exits 1 and prints nothing.
  LeasedWorker worker({"--quillhart-github-poll", sb_.dir().write("not-a-store", "x").string(), automation_.id, "4",
                       state_.generation},
                      sb_.env, sb_.work());
  EXPECT_EQ(worker.wait(60s), 1);
  EXPECT_EQ(worker.output(), "");
}

}  // namespace
}  // namespace qh::test
