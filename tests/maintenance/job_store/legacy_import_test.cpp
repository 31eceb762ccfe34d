// Claims kept by release 0.7.0 become jobs when the job half is created:
// the state and detail chosen from the last attempt, evidence found again
// or gone, the repository name from an enrollment, and an import error that
// rolls everything back so the next open tries again.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "maintenance/policy/policy_fixture.h"
#include "maintenance/policy/policy_json.h"
#include "core/hash.h"
#include "maintenance/job_store/job_store_fixture.h"
#include "maintenance/job_store/job_store_schema.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// Every claim and attempt row in these tests uses this lowercase 64-character digest unless a test
// passes another one. That is why it also appears in the expected natural keys and evidence paths.
const std::string kLegacyDigest(64, 'd');

// Each test gets a fresh temporary home that holds only a 0.7.0 claims database. Calling
// job_store_open on that home is what starts the import under test.
class LegacyImportTest : public ::testing::Test {
 protected:
  // Builds the claims half as 0.7.0 left it. The home and claims directories are limited to their
  // owner, the database is created and loaded with kClaimsHalfBatch, and the file is then narrowed
  // to owner read and write. No job tables exist until a test opens the job store.
  void SetUp() override {
    fs::create_directories(dir());
    fs::permissions(home(), fs::perms::owner_all);
    fs::permissions(dir(), fs::perms::owner_all);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    db_ = SqliteDb(raw);
    sql(std::string(kClaimsHalfBatch));
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  }

  fs::path home() const { return tmp_ / "qh-home"; }
  fs::path dir() const { return home() / "maintenance-claims"; }
  fs::path file() const { return dir() / "maintenance-claims.sqlite3"; }

  // Runs SQL on the test's own connection to the claims file. If it does not succeed, the test
  // stops and prints the SQL that failed.
  void sql(const std::string& text) {
    Status done = sqlite_exec(db_.get(), text);
    ASSERT_TRUE(done.ok()) << done.error().to_string() << "\n" << text;
  }
  // Inserts one claim row in the 0.7.0 column order: repository, issue, digest, policy version v1,
  // a legacy worker ID, claim time and commit. The commit defaults to empty, and the first test
  // shows that an empty commit imports as no head SHA.
  void claim(uint64_t repo, uint64_t issue, const std::string& digest = kLegacyDigest, const std::string& commit = "",
             int64_t at = 1000) {
    sql(fmt::format("INSERT INTO maintenance_claims VALUES ({}, {}, '{}', 'v1', 'maint-1-abcdefabcdef', {}, '{}')",
                    repo, issue, digest, at, commit));
  }
  // Adds an attempt row with the given number and result text. The digest, policy versions, head
  // and evidence digest are always the same, so only the number and the result steer the import.
  void attempt(uint64_t repo, uint64_t issue, int number, const std::string& result) {
    sql(
        fmt::format("INSERT INTO maintenance_attempts VALUES ({}, {}, '{}', 'v1', {}, 'v1', 'requested', '{}', '{}', "
                    "'{}')",
                    repo, issue, kLegacyDigest, number, std::string(40, 'c'), std::string(64, 'e'), result));
  }
  // Reads the first column of the first row as text so expectations can compare plain strings. A
  // failed prepare gives an empty string, no row gives "<no row>" and SQL NULL gives "NULL".
  std::string scalar(const std::string& query) {
    auto stmt = Statement::prepare(db_.get(), query);
    EXPECT_TRUE(stmt.ok()) << stmt.error().to_string();
    if (!stmt.ok()) return "";
    auto row = stmt->step();
    if (!row.ok() || !*row) return "<no row>";
    return stmt->column_is_null(0) ? "NULL" : stmt->column_as_text(0);
  }
  // Takes the job ID from the jobs table and loads that job through the store under tenant local.
  // On any failure it records a failed expectation and returns an empty JobRecord, so the caller's
  // checks fail instead of reading a missing value.
  JobRecord only_job(JobStore& store) {
    const std::string id = scalar("SELECT job_id FROM jobs");
    auto job = job_store_get_job(store.conn(), "local", id);
    EXPECT_TRUE(job.ok() && job->has_value());
    return job.ok() && job->has_value() ? **job : JobRecord{};
  }

  TempDir tmp_;
  SqliteDb db_;
};

// A claim with no attempt imports as one blocked job. The job has owner local-operator, a branch
// built from the issue number, attempt number 0, the claim's time as creation time, a retry hint
// naming the new job ID and a single migrated event. The claim's worker ID is rewritten to the job
// ID.
TEST_F(LegacyImportTest, AClaimWithoutAttemptsBecomesABlockedJobOnce) {
  claim(7, 3, kLegacyDigest, "", 1234);
  auto store = job_store_open(home());
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  const JobRecord job = only_job(*store);
  // The length is 36 characters, the same shape as the "job-" IDs used elsewhere in these tests.
  EXPECT_EQ(job.job_id.size(), 36u);
  EXPECT_EQ(job.state, JobState::Blocked);
  EXPECT_EQ(job.tenant_id, "local");
  EXPECT_EQ(job.owner, "local-operator");
  EXPECT_EQ(job.repository_id, 7u);
  // The repository name stays empty because this home has no evidence file or enrollment to take
  // it from.
  EXPECT_EQ(job.repository, "");
  EXPECT_EQ(job.issue_number, 3u);
  // The natural key joins repository, issue, digest and policy version with colons.
  EXPECT_EQ(job.natural_key, "7:3:" + kLegacyDigest + ":v1");
  EXPECT_EQ(job.issue_revision_digest, kLegacyDigest);
  EXPECT_EQ(job.policy_revision, "v1");
  EXPECT_EQ(job.branch, "quillhart/issue-3");
  EXPECT_EQ(job.head_sha, std::nullopt);
  EXPECT_EQ(job.attempt_number, 0u);
  EXPECT_EQ(job.created_at_ms, 1234);
  const std::string detail =
      "0.7.0 claimed the issue but recorded no attempt; retry with `quillhart maint retry " + job.job_id + "`";
  ASSERT_TRUE(job.failure);
  EXPECT_EQ(job.failure->detail, detail);
  EXPECT_FALSE(job.failure->category);
  const auto events = job_store_list_events(*store, "local", job.job_id, 0, 500);
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].kind, JobEventKind::Migrated);
  EXPECT_EQ((*events)[0].actor, "quillhart");
  EXPECT_FALSE((*events)[0].from_state);
  EXPECT_EQ((*events)[0].to_state, JobState::Blocked);
  EXPECT_EQ((*events)[0].detail, "imported from the 0.7.0 claim store: " + detail);
  EXPECT_EQ(scalar("SELECT worker_id FROM maintenance_claims"), job.job_id);
  EXPECT_EQ(scalar("SELECT schema_version FROM job_store_meta"), "2");

  // Replacing the result releases the first JobStore before the same home is opened again. The job
  // count staying at 1 shows the import does not run a second time.
  store = Result<JobStore>(AppError("closed"));
  auto again = job_store_open(home());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs"), "1");
}

TEST_F(LegacyImportTest, StateAndDetailFollowTheLastAttempt) {
  // Issue 1: failed; 2: succeeded with its evidence; 3: succeeded, evidence
  // gone, name from an enrollment; 4: uncertain, after a failed one.
  claim(42, 1, kLegacyDigest, std::string(40, 'f'), 1);
  attempt(42, 1, 1, "failed");
  claim(42, 2, kLegacyDigest, "", 2);
  attempt(42, 2, 1, "succeeded");
  claim(42, 3, kLegacyDigest, "", 3);
  attempt(42, 3, 1, "succeeded");
  claim(42, 4, kLegacyDigest, "", 4);
  attempt(42, 4, 1, "failed");
  attempt(42, 4, 2, "uncertain");
  // Issue 2's evidence names repository 42 and issue 2, so it is accepted. Its directory, relative
  // to the home, becomes evidence_ref, and the SHA-256 of the file's bytes becomes
  // evidence_sha256.
  const std::string evidence = R"({"issue":{"repository_id":42,"number":2,"repository":"acme/evidence"}})";
  tmp_.write("qh-home/maintenance-evidence/acme-evidence-2/" + kLegacyDigest + "/evidence.json", evidence);
  // Evidence of another repository under a matching name is passed over.
  tmp_.write("qh-home/maintenance-evidence/other-3/" + kLegacyDigest + "/evidence.json",
             R"({"issue":{"repository_id":41,"number":3,"repository":"x/y"}})");
  // An evidence file that does not parse is skipped too, which leaves issue 3 with no usable
  // evidence.
  tmp_.write("qh-home/maintenance-evidence/broken-3/" + kLegacyDigest + "/evidence.json", "{not json");
  // An enrollment whose policy is only {} is ignored. The valid enrollment written next supplies
  // the repository name that issue 3 receives.
  tmp_.write("qh-home/maintenance/broken/policy.json", "{}");
  tmp_.write("qh-home/maintenance/octo--app/policy.json", *maintenance_policy_to_pretty_json(sample_policy()));

  auto store = job_store_open(home());
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  auto row = [&](int issue, const std::string& column) {
    return scalar(fmt::format("SELECT {} FROM jobs WHERE issue_number={}", column, issue));
  };
  // Only a failed last attempt keeps the failed state. The claim's commit becomes head_sha, and
  // attempt_number is the number of the last recorded attempt.
  EXPECT_EQ(row(1, "state"), "failed");
  EXPECT_EQ(row(1, "failure_detail"), "0.7.0 recorded the last attempt as failed");
  EXPECT_EQ(row(1, "head_sha"), std::string(40, 'f'));
  EXPECT_EQ(row(1, "attempt_number"), "1");

  const std::string job2 = row(2, "job_id");
  // A success whose evidence is found still becomes blocked, because no draft PR was recorded. The
  // retry hint names this job's own ID.
  EXPECT_EQ(row(2, "state"), "blocked");
  EXPECT_EQ(row(2, "failure_detail"),
            "0.7.0 verified the fix but did not record the draft PR; `quillhart maint "
            "retry " +
                job2 + "` finds or opens it");
  EXPECT_EQ(row(2, "evidence_ref"), "maintenance-evidence/acme-evidence-2/" + kLegacyDigest);
  EXPECT_EQ(row(2, "evidence_sha256"), sha256_hex(evidence));
  EXPECT_EQ(row(2, "repository"), "acme/evidence");

  // With no matching evidence left, the job has no evidence_ref, and its detail tells the user to
  // edit the issue rather than retry.
  EXPECT_EQ(row(3, "state"), "blocked");
  EXPECT_EQ(row(3, "failure_detail"),
            "0.7.0 verified the fix but its evidence is gone; edit the issue to start a new job");
  EXPECT_EQ(row(3, "evidence_ref"), "NULL");
  EXPECT_EQ(row(3, "repository"), "octo/app");

  // Issue 4 has a failed attempt 1 and an uncertain attempt 2. The import follows attempt 2, so
  // the job is blocked with the warning about a run that may still be going, and attempt_number is
  // 2.
  const std::string job4 = row(4, "job_id");
  EXPECT_EQ(row(4, "state"), "blocked");
  EXPECT_EQ(row(4, "failure_detail"),
            "0.7.0 left the last attempt without a result; if no `maint run` is still "
            "running, retry with `quillhart maint retry " +
                job4 + "`");
  EXPECT_EQ(row(4, "attempt_number"), "2");
  // Each of the four claims produces exactly one migrated event and has its worker ID rewritten to
  // a job ID.
  EXPECT_EQ(scalar("SELECT count(*) FROM job_events WHERE kind='migrated'"), "4");
  EXPECT_EQ(scalar("SELECT count(*) FROM maintenance_claims WHERE worker_id LIKE 'job-%'"), "4");
}

// The second claim's digest is upper-case, which the import refuses. The whole import is undone:
// neither job_store_meta nor jobs exists, and the valid first claim keeps its legacy worker ID.
TEST_F(LegacyImportTest, AnImportErrorRollsBackAndTheNextOpenTriesAgain) {
  claim(7, 1, kLegacyDigest, "", 1);
  const std::string upper(64, 'D');
  claim(7, 2, upper, "", 2);
  // Two failed opens in a row show that a failed import leaves nothing behind that changes or
  // blocks the next try.
  for (int i = 0; i < 2; ++i) {
    auto store = job_store_open(home());
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('job_store_meta', 'jobs')"), "0");
    EXPECT_EQ(scalar("SELECT worker_id FROM maintenance_claims WHERE issue_number=1"), "maint-1-abcdefabcdef");
  }
  // Once the stored digest is lowercase, the same open imports both claims.
  sql("UPDATE maintenance_claims SET admitted_issue_digest=lower(admitted_issue_digest)");
  auto store = job_store_open(home());
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs"), "2");
}

TEST_F(LegacyImportTest, AClaimAlreadyImportedIsSkipped) {
  // A store whose job half a crashed build made but never marked: the job
  // of the same natural key stays the only one.
  claim(7, 1, kLegacyDigest, "", 1);
  // Creates the job tables directly, the state a build would leave if it stopped before marking
  // the store. It then adds a queued job under the claim's natural key.
  sql(std::string(kJobHalfBatch));
  sql("INSERT INTO jobs (job_id, owner, repository_id, repository, issue_number, natural_key, state, created_at_ms, "
      "updated_at_ms) VALUES ('job-00000000000000000000000000000001', 'local-operator', 7, 'a/b', 1, '7:1:" +
      kLegacyDigest + ":v1', 'queued', 1, 1)");
  auto store = job_store_open(home());
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  // No second job is made for the same natural key. The claim keeps its legacy worker ID, showing
  // this open did not import it.
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs"), "1");
  EXPECT_EQ(scalar("SELECT worker_id FROM maintenance_claims"), "maint-1-abcdefabcdef");
}

}  // namespace
}  // namespace qh::test
