#include "automations/runner/github_poll_store.h"

#include <gtest/gtest.h>

#include "automations/github_records.h"
#include "store/statement.h"
#include "support/automation_rows.h"
#include "support/conversation_rows.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

constexpr int64_t kGithubPollStoreNow = 1'800'000'000'000;
constexpr int64_t kCursor = 1'799'000'000'000;

GithubEvent event(uint64_t number) {
  GithubEvent e;
  e.key = "acme/widget:" + std::to_string(number) + ":" + std::to_string(kCursor + number);
  e.repository = "Acme/Widget";
  e.resource = GithubResource::Issue;
  e.activity = GithubActivity::Updated;
  e.number = number;
  e.title = "Issue";
  e.url = "https://github.com/Acme/Widget/issues/" + std::to_string(number);
  e.author = "mona";
  e.created_at = kCursor;
  e.updated_at = kCursor + static_cast<int64_t>(number);
  return e;
}

GithubFetchResult fetched(std::vector<uint64_t> numbers, int64_t cursor = kCursor + 500) {
  GithubFetchResult r;
  for (uint64_t n : numbers) r.events.push_back(event(n));
  r.cursor = cursor;
  r.etag = "\"e1\"";
  r.etag_endpoint = "/repos/Acme/Widget/issues?x";
  return r;
}

class GithubPollStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    automation_ = test::command_automation(dir_.path(), "/bin/true");
    automation_.config.trigger = GithubTrigger{
        GithubWatch{"origin", "Acme/Widget", GithubResource::Issue, GithubActivity::Updated, {}}};
    automation_.config.interval_minutes = 5;
    test::store_automation(store_, automation_);
    state_.automation_id = automation_.id;
    state_.generation = "gen-1";
    state_.activated_at = kCursor;
    state_.cursor_at = kCursor;
    ASSERT_TRUE(github_poll_state_save(store_, state_).ok());
  }

  PollState stored_state() { return github_poll_state_load(store_, automation_.id).value().value(); }
  int64_t scalar(const std::string& sql) {
    auto stmt = Statement::prepare(store_.get(), sql).value();
    EXPECT_TRUE(stmt.step().value());
    return stmt.read_int64(0).value();
  }
  int64_t events(const std::string& generation = "gen-1") {
    return scalar("SELECT count(*) FROM automation_github_events WHERE generation='" + generation + "'");
  }
  int64_t not_before() { return scalar("SELECT not_before FROM automation_github_runtime WHERE id=1"); }
  int64_t next_run_at() { return scalar("SELECT next_run_at FROM automations WHERE id='" + automation_.id + "'"); }
  void store_pending(int count) {
    for (int i = 0; i < count; ++i) {
      test::exec_sql(store_, "INSERT INTO automation_github_events(id,automation_id,generation,event_key,record,"
                             "created_at) VALUES('old-" + std::to_string(i) + "','" + automation_.id +
                                 "','gen-1','old:" + std::to_string(i) + "','{}',1)");
    }
  }

  test::TempDir dir_;
  TaskStore store_ = test::open_test_store(test::make_store_dir(dir_.path()));
  Automation automation_;
  PollState state_;
};

TEST_F(GithubPollStoreTest, EventsAdvanceTheCursor) {
  auto result = fetched({1, 2});
  result.min_interval_ms = 600'000;
  ASSERT_TRUE(github_poll_record_events(store_, automation_, state_, result, kGithubPollStoreNow).ok());
  EXPECT_EQ(events(), 2);
  const PollState s = stored_state();
  EXPECT_EQ(s.cursor_at, kCursor + 500);
  EXPECT_EQ(s.etag, "\"e1\"");
  EXPECT_EQ(s.etag_endpoint, "/repos/Acme/Widget/issues?x");
  EXPECT_EQ(s.pending, 2u);
  EXPECT_EQ(s.last_checked_at, kGithubPollStoreNow);
  EXPECT_FALSE(s.error.has_value());
  EXPECT_EQ(next_run_at(), kGithubPollStoreNow + 600'000);  // the poll interval beats five minutes

  // Keys already stored are neither stored again nor counted.
  PollState after = stored_state();
  ASSERT_TRUE(github_poll_record_events(store_, automation_, after, fetched({2, 3}, kCursor), kGithubPollStoreNow + 1).ok());
  EXPECT_EQ(events(), 3);
  EXPECT_EQ(stored_state().pending, 3u);
  EXPECT_EQ(stored_state().cursor_at, kCursor + 500);  // never moves back
  EXPECT_EQ(next_run_at(), kGithubPollStoreNow + 1 + 300'000);
}

TEST_F(GithubPollStoreTest, PendingCapHoldsTheCursor) {
  store_pending(98);
  state_.etag = "\"old\"";
  ASSERT_TRUE(github_poll_state_save(store_, state_).ok());
  ASSERT_TRUE(github_poll_record_events(store_, automation_, state_, fetched({1, 2, 3, 4, 5}), kGithubPollStoreNow).ok());
  EXPECT_EQ(events(), 100);
  const PollState s = stored_state();
  EXPECT_EQ(s.cursor_at, kCursor);
  EXPECT_FALSE(s.etag.has_value());
  EXPECT_FALSE(s.etag_endpoint.has_value());
  EXPECT_EQ(s.pending, 100u);
  EXPECT_EQ(s.error, "100 GitHub events are waiting. Further updates remain at the current cursor until pending runs "
                     "drain.");
}

TEST_F(GithubPollStoreTest, StaleChecksWriteNothing) {
  struct GithubPollStoreCase {
    std::string name;
    std::function<void(Automation&, PollState&)> change;  // the store changes; the check knew the old values
  };
  const std::vector<GithubPollStoreCase> cases = {
      {"a new version", [](Automation& a, PollState&) { ++a.version; }},
      {"disabled", [](Automation& a, PollState&) { a.config.enabled = false; }},
      {"a reset watch", [](Automation&, PollState& s) { s.generation = "gen-2"; }},
      {"a cursor moved by another check", [](Automation&, PollState& s) { s.cursor_at += 1000; }},
  };
  for (const auto& c : cases) {
    Automation changed = automation_;
    PollState changed_state = state_;
    c.change(changed, changed_state);
    test::store_automation(store_, changed);
    ASSERT_TRUE(github_poll_state_save(store_, changed_state).ok());
    auto result = fetched({1});
    result.rate_limited_until = kGithubPollStoreNow + 7'200'000;
    ASSERT_TRUE(github_poll_record_events(store_, automation_, state_, result, kGithubPollStoreNow).ok()) << c.name;
    EXPECT_EQ(events("gen-1") + events("gen-2"), 0) << c.name;
    EXPECT_EQ(stored_state().last_checked_at, std::nullopt) << c.name;
    // The data home's rate limit is raised all the same.
    EXPECT_EQ(not_before(), kGithubPollStoreNow + 7'200'000) << c.name;
    if (c.name != "a cursor moved by another check") {
      EXPECT_TRUE(github_poll_record_error(store_, automation_, "gen-1", AppError("boom"), kGithubPollStoreNow).ok());
      EXPECT_EQ(stored_state().failures, 0u) << c.name;
    }
    test::store_automation(store_, automation_);
    ASSERT_TRUE(github_poll_state_save(store_, state_).ok());
  }
}

TEST_F(GithubPollStoreTest, FailuresBackOffAndPauseAfterFive) {
  // The larger of the backoff and the five-minute interval.
  const std::vector<int64_t> waits = {300'000, 300'000, 480'000, 960'000, 1'920'000};
  for (size_t n = 0; n < waits.size(); ++n) {
    ASSERT_TRUE(github_poll_record_error(store_, automation_, "gen-1", AppError("GitHub could not be reached"), kGithubPollStoreNow).ok());
    const PollState s = stored_state();
    EXPECT_EQ(s.failures, n + 1);
    EXPECT_EQ(next_run_at(), kGithubPollStoreNow + waits[n]) << n;
    if (n < 4) {
      EXPECT_EQ(s.error, "GitHub could not be reached Will retry with backoff.");
    }
  }
  EXPECT_EQ(stored_state().error,
            "GitHub could not be reached Watch paused. Resolve the error, then reload and enable it to retry.");
  EXPECT_EQ(scalar("SELECT enabled FROM automations"), 0);
  EXPECT_EQ(scalar("SELECT version FROM automations"), automation_.version + 1);
  EXPECT_EQ(stored_state().cursor_at, kCursor);
  EXPECT_EQ(github_poll_backoff_ms(6), 3'840'000);
  EXPECT_EQ(github_poll_backoff_ms(4'000'000'000u), 3'840'000);
}

TEST_F(GithubPollStoreTest, PollErrors) {
  // A permanent failure pauses at once; only its message is kept, redacted.
  PollError not_found{"GitHub returned HTTP 404. token ghp_abcdefghijklmnopqrstuvwxyz0123456789", 60'000, false, true};
  ASSERT_TRUE(github_poll_record_error(store_, automation_, "gen-1", poll_error(not_found), kGithubPollStoreNow).ok());
  const PollState s = stored_state();
  EXPECT_EQ(s.failures, 1u);
  EXPECT_EQ(s.error->find("ghp_abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << *s.error;
  EXPECT_TRUE(s.error->ends_with(" Watch paused. Resolve the error, then reload and enable it to retry.")) << *s.error;
  EXPECT_EQ(scalar("SELECT enabled FROM automations"), 0);

  // A rate-limited failure of an edited definition still raises the data
  // home's not_before, and a current one raises it to its next check.
  PollError limited{"GitHub returned HTTP 403.", 3'600'000, true, false};
  ASSERT_TRUE(github_poll_record_error(store_, automation_, "gen-1", poll_error(limited), kGithubPollStoreNow).ok());
  EXPECT_EQ(not_before(), kGithubPollStoreNow + 3'600'000);
  EXPECT_EQ(stored_state().failures, 1u);  // the definition was paused: nothing counted

  Automation current = automation_;
  current.version += 1;
  ASSERT_TRUE(github_poll_record_error(store_, current, "gen-1", poll_error(PollError{"slow", 0, true, false}), kGithubPollStoreNow).ok());
  EXPECT_EQ(not_before(), kGithubPollStoreNow + 3'600'000);  // never lowered
}

TEST_F(GithubPollStoreTest, RateLimitedFailureWaitsAtLeastTheBackoff) {
  PollError limited{"GitHub returned HTTP 429.", 30'000, true, false};
  ASSERT_TRUE(github_poll_record_error(store_, automation_, "gen-1", poll_error(limited), kGithubPollStoreNow).ok());
  EXPECT_EQ(next_run_at(), kGithubPollStoreNow + 300'000);  // the interval beats 2 minutes and GitHub's wait
  EXPECT_EQ(not_before(), kGithubPollStoreNow + 300'000);
}

TEST_F(GithubPollStoreTest, BatchLimitsAndMissingWatch) {
  std::vector<uint64_t> many;
  for (uint64_t n = 1; n <= 1001; ++n) many.push_back(n);
  EXPECT_EQ(github_poll_record_events(store_, automation_, state_, fetched(many), kGithubPollStoreNow).error().to_string(),
            "GitHub batch exceeds 1,000 events");
  Automation plain = automation_;
  plain.config.trigger = IntervalTrigger{};
  EXPECT_EQ(github_poll_record_events(store_, plain, state_, fetched({1}), kGithubPollStoreNow).error().to_string(),
            "This definition has no GitHub watch");
  EXPECT_EQ(events(), 0);
}

TEST_F(GithubPollStoreTest, ResetGivesAFreshGeneration) {
  automation_.config.first_run_at = 0;
  ASSERT_TRUE(github_watch_reset_poll_state(store_, automation_, kGithubPollStoreNow + 1234).ok());
  const PollState first = stored_state();
  EXPECT_NE(first.generation, "gen-1");
  EXPECT_EQ(first.activated_at, kGithubPollStoreNow + 1000);
  EXPECT_EQ(first.cursor_at, kGithubPollStoreNow + 1000);
  ASSERT_TRUE(github_watch_reset_poll_state(store_, automation_, kGithubPollStoreNow).ok());
  EXPECT_NE(stored_state().generation, first.generation);
  automation_.config.first_run_at = kGithubPollStoreNow + 99'999;
  ASSERT_TRUE(github_watch_reset_poll_state(store_, automation_, kGithubPollStoreNow).ok());
  EXPECT_EQ(stored_state().activated_at, kGithubPollStoreNow + 99'000);
  automation_.config.enabled = false;
  ASSERT_TRUE(github_watch_reset_poll_state(store_, automation_, kGithubPollStoreNow).ok());
  EXPECT_FALSE(github_poll_state_load(store_, automation_.id).value().has_value());
}

TEST_F(GithubPollStoreTest, LoadsOnlyUndeletedAutomationsWithState) {
  auto found = automation_load_with_poll_state(store_, automation_.id);
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->second.generation, "gen-1");
  EXPECT_FALSE(automation_load_with_poll_state(store_, "missing").value().has_value());
  test::exec_sql(store_, "UPDATE automations SET deleted=1");
  EXPECT_FALSE(automation_load_with_poll_state(store_, automation_.id).value().has_value());
}

}  // namespace
}  // namespace qh
