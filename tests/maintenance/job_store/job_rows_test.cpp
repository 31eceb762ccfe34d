#include "maintenance/job_store/job_rows.h"

#include <gtest/gtest.h>

#include <map>

#include "maintenance/job_store/job_outcome_json.h"
#include "maintenance/job_store/job_store_fixture.h"
#include "maintenance/job_store/job_write.h"

namespace qh::test {
namespace {

class JobRows : public JobStoreTest {
 protected:
  // Loads the job after one column was set by hand.
  Result<std::optional<JobRecord>> load_with(const JobRecord& job, const std::string& assignment) {
    exec("UPDATE jobs SET " + assignment + " WHERE job_id='" + job.job_id + "'");
    return job_store_get_job(db(), job.tenant_id, job.job_id);
  }
};

// A row of the 29 job columns made of literals, each replaceable, decoded
// as a loaded row would be; values the table's checks keep out of real rows
// can be tried too.
Result<JobRecord> decode_literals(sqlite3* db, const std::map<std::string, std::string>& overrides) {
  const std::vector<std::pair<std::string, std::string>> columns = {
      {"job_id", "'job-0123456789abcdef'"}, {"tenant_id", "'local'"}, {"owner", "'local-operator'"},
      {"repository_id", "42"}, {"repository", "'owner/name'"}, {"issue_number", "1"}, {"natural_key", "NULL"},
      {"issue_revision_digest", "NULL"}, {"policy_revision", "NULL"}, {"state", "'queued'"},
      {"current_provider", "NULL"}, {"branch", "NULL"}, {"base_sha", "NULL"}, {"head_sha", "NULL"},
      {"evidence_ref", "NULL"}, {"evidence_sha256", "NULL"}, {"pr_url", "NULL"}, {"failure_category", "NULL"},
      {"failure_detail", "NULL"}, {"attempt_number", "0"}, {"handoff_count", "0"},
      {"cancel_requested_at_ms", "NULL"}, {"cancel_requested_by", "NULL"}, {"lease_owner", "NULL"},
      {"lease_expires_at_ms", "NULL"}, {"deadline_ms", "NULL"}, {"created_at_ms", "1"}, {"updated_at_ms", "1"},
      {"outcome_json", "NULL"},
  };
  std::string sql = "SELECT ";
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& [name, value] = columns[i];
    auto over = overrides.find(name);
    sql += (i ? ", " : "") + (over == overrides.end() ? value : over->second) + " AS " + name;
  }
  QH_TRY_ASSIGN(stmt, Statement::prepare(db, sql));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return AppError("no row");
  return job_row_decode(stmt);
}

TEST_F(JobRows, StoredColumnsDecodeOrFailWithTheirMessage) {
  struct JobRowsCase {
    std::map<std::string, std::string> overrides;
    std::string error;  // empty: decodes
  };
  const JobRowsCase cases[] = {
      {{}, ""},
      {{{"state", "'Running'"}}, "stored job state Running is unknown"},
      {{{"state", "'running '"}}, "stored job state running  is unknown"},
      {{{"failure_category", "'weather'"}, {"failure_detail", "'x'"}}, "stored failure category is unknown"},
      {{{"failure_category", "'weather'"}}, "stored failure category is unknown"},
      {{{"repository_id", "-1"}}, "out of range integral type conversion attempted"},
      {{{"issue_number", "-5"}}, "out of range integral type conversion attempted"},
      {{{"attempt_number", "4294967296"}}, "out of range integral type conversion attempted"},
      {{{"handoff_count", "-1"}}, "out of range integral type conversion attempted"},
      {{{"attempt_number", "4294967295"}}, ""},
      {{{"owner", "5"}}, "Invalid column type Integer at index: 2, name: owner"},
      {{{"owner", "NULL"}}, "Invalid column type Null at index: 2, name: owner"},
      {{{"deadline_ms", "'soon'"}}, "Invalid column type Text at index: 25, name: deadline_ms"},
      {{{"outcome_json", "'{}'"}}, "stored job outcome is not valid JSON: missing field `succeeded`"},
  };
  for (const JobRowsCase& c : cases) {
    auto decoded = decode_literals(db(), c.overrides);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded.ok()) << error_text(decoded);
    } else {
      EXPECT_EQ(error_text(decoded), c.error);
    }
  }
}

TEST_F(JobRows, FailureIsPresentExactlyWhenADetailIsStored) {
  const JobRecord job = create(1);
  auto no_detail = load_with(job, "failure_category='network', failure_detail=NULL");
  ASSERT_TRUE(no_detail.ok());
  EXPECT_FALSE((*no_detail)->failure.has_value());

  auto no_category = load_with(job, "failure_category=NULL, failure_detail='it broke'");
  ASSERT_TRUE(no_category.ok());
  ASSERT_TRUE((*no_category)->failure.has_value());
  EXPECT_EQ((*no_category)->failure->detail, "it broke");
  EXPECT_FALSE((*no_category)->failure->retry_safe);
  EXPECT_EQ((*no_category)->failure->action, "Read the job events, then retry or cancel the job.");

  auto both = load_with(job, "failure_category='network', failure_detail='offline'");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ((*both)->failure->category, FailureCategory::Network);
  EXPECT_TRUE((*both)->failure->retry_safe);
}

TEST_F(JobRows, CancellationIsDerivedOnLoad) {
  const JobRecord job = create(1);
  EXPECT_EQ(get(job).cancellation, Cancellation::NotRequested);
  EXPECT_EQ((*load_with(job, "cancel_requested_at_ms=5"))->cancellation, Cancellation::Requested);
  EXPECT_EQ((*load_with(job, "state='cancelled'"))->cancellation, Cancellation::Cancelled);
}

TEST_F(JobRows, SaveWritesTheWholeRecordAndNeverMovesTheUpdateTimeBack) {
  JobRecord job = create(1, kT0);
  job.branch = "quillhart/issue-1";
  job.failure = failure_category_remediation(FailureCategory::Network, "offline");
  job.lease_owner = "w";
  job.lease_expires_at_ms = kT0 + 5;
  job.updated_at_ms = kT0 + 1000;
  {
    auto write = JobStoreWrite::begin(db());
    ASSERT_TRUE(write.ok());
    ASSERT_TRUE(job_store_save_job(db(), job, kT0 + 10).ok());
    ASSERT_TRUE(write->commit().ok());
  }
  const JobRecord stored = get(job);
  EXPECT_EQ(stored.updated_at_ms, kT0 + 1000);  // the record's later time wins
  EXPECT_EQ(stored.created_at_ms, kT0);
  EXPECT_EQ(stored.branch, "quillhart/issue-1");
  EXPECT_EQ(stored.lease_owner, "w");
  EXPECT_EQ(stored.failure->category, FailureCategory::Network);

  job.updated_at_ms = kT0;
  ASSERT_TRUE(job_store_save_job(db(), job, kT0 + 2000).ok());
  EXPECT_EQ(get(job).updated_at_ms, kT0 + 2000);
}

TEST_F(JobRows, SaveNeverWritesIdentityOrCreationColumns) {
  JobRecord job = create(1, kT0);
  const std::string id = job.job_id;
  job.issue_number = 99;
  job.created_at_ms = 1;
  ASSERT_TRUE(job_store_save_job(db(), job, kT0).ok());
  const JobRecord stored = get(job);
  EXPECT_EQ(stored.issue_number, 1u);
  EXPECT_EQ(stored.created_at_ms, kT0);

  JobRecord missing = job;
  missing.job_id = "job-ffffffffffffffff";
  EXPECT_EQ(error_text(job_store_save_job(db(), missing, kT0)), "job row was not updated");
  JobRecord other_tenant = job;
  other_tenant.tenant_id = "acme";
  EXPECT_EQ(error_text(job_store_save_job(db(), other_tenant, kT0)), "job row was not updated");
  JobRecord huge = job;
  huge.repository_id = 9223372036854775808ull;
  EXPECT_EQ(error_text(job_store_save_job(db(), huge, kT0)), "value does not fit in SQLite");
  EXPECT_EQ(scalar("SELECT repository_id FROM jobs WHERE job_id='" + id + "'"), "42");
}

TEST_F(JobRows, EventsAreNumberedPerJobWithoutGaps) {
  const JobRecord a = create(1);
  const JobRecord b = create(2);
  ASSERT_TRUE(job_store_append_event(db(), a.job_id, kT0, JobEventKind::Note, std::nullopt, std::nullopt, "x", "one").ok());
  ASSERT_TRUE(job_store_append_event(db(), b.job_id, kT0, JobEventKind::Note, std::nullopt, std::nullopt, "x", "b").ok());
  ASSERT_TRUE(job_store_append_event(db(), a.job_id, kT0, JobEventKind::Transition, JobState::Queued, JobState::Failed,
                                     "x", "two")
                  .ok());
  const auto ea = events(a);
  ASSERT_EQ(ea.size(), 3u);  // the creation event is the first
  EXPECT_EQ(ea[0].seq, 1u);
  EXPECT_EQ(ea[0].kind, JobEventKind::Created);
  EXPECT_EQ(ea[1].seq, 2u);
  EXPECT_EQ(ea[2].seq, 3u);
  EXPECT_EQ(ea[2].from_state, JobState::Queued);
  EXPECT_EQ(ea[2].to_state, JobState::Failed);
  EXPECT_EQ(events(b).back().seq, 2u);
  // History is append-only.
  EXPECT_EQ(error_text(sqlite_exec(db(), "UPDATE job_events SET detail='x'")), "job events are append-only");
}

TEST_F(JobRows, DetailsAreRedactedAndCut) {
  const std::string a2000(2000, 'a');
  EXPECT_EQ(job_detail_sanitize(a2000), a2000);
  EXPECT_EQ(job_detail_sanitize(a2000 + "b"), a2000 + "\xE2\x80\xA6");
  // Characters, not bytes: 2000 two-byte characters stay whole.
  std::string accents;
  for (int i = 0; i < 2000; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(job_detail_sanitize(accents), accents);
  EXPECT_EQ(job_detail_sanitize(accents + "\xC3\xA9"), accents + "\xE2\x80\xA6");
  const std::string secret = "token ghp_abcdefghijklmnopqrstuvwxyz0123456789 leaked";
  EXPECT_EQ(job_detail_sanitize(secret).find("ghp_abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_EQ(job_detail_sanitize("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
}

TEST(JobOutcomeJson, WrittenInDeclaredOrderAndReadBack) {
  JobOutcome o;
  o.summary = "done";
  o.providers = {"claude"};
  o.handoffs = 2;
  o.handoff_occurred = true;
  EXPECT_EQ(*job_outcome_to_json(o),
            R"({"succeeded":false,"summary":"done","failed_step":null,"providers":["claude"],)"
            R"("handoff_occurred":true,"handoffs":2,"checks_passed":[],"checks_failed":[],"evidence_ref":null,)"
            R"("evidence_sha256":null,"pr_created":false,"pr_url":null})");
  o.waiting = ProviderWait{"usage", "wait", "codex", false, std::nullopt, {"claude"}};
  const std::string text = *job_outcome_to_json(o);
  EXPECT_NE(text.find(R"("waiting":{"limited_provider":"codex","category":"usage","resets_at_ms":null,)"
                      R"("how_to_resume":"wait","max_handoffs_reached":false,"skipped":["claude"]}})"),
            std::string::npos)
      << text;
  auto back = job_outcome_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->handoffs, 2u);
  EXPECT_EQ(back->waiting->limited_provider, "codex");
  EXPECT_FALSE(back->waiting->resets_at_ms.has_value());
}

TEST(JobOutcomeJson, ReaderRefusesWhatIsNotAnOutcome) {
  const std::string base =
      R"("succeeded":true,"summary":"s","providers":[],"handoff_occurred":false,"checks_passed":[],)"
      R"("checks_failed":[],"pr_created":false)";
  const std::pair<std::string, bool> cases[] = {
      {"{" + base + R"(,"handoffs":0})", true},
      {"{" + base + R"(,"handoffs":0,"extra":{"x":[1]}})", true},  // unknown keys are skipped
      {"{" + base + R"(,"handoffs":0,"failed_step":null,"waiting":null})", true},
      {"{" + base + "}", false},                                     // handoffs missing
      {"{" + base + R"(,"handoffs":0,"succeeded":true})", false},   // a key twice
      {"{" + base + R"(,"handoffs":0} x)", false},                  // trailing text
      {"{" + base + R"(,"handoffs":4294967296})", false},           // out of range
      {"{" + base + R"(,"handoffs":-1})", false},
      {"{" + base + R"(,"handoffs":"0"})", false},                  // wrong type
      {"{" + base + R"(,"handoffs":0,"waiting":{"category":"x"}})", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(job_outcome_from_json(text).ok(), ok) << text;
  }
}

}  // namespace
}  // namespace qh::test
