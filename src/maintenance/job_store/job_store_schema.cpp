/*
 * Holds the SQL text that creates the store's two halves; every statement uses IF NOT EXISTS or OR
 * IGNORE. The claims half keys claims by repository, issue, admitted digest and policy version,
 * and attempts reference that key. In the job half, jobs are keyed by job_id, and idempotency
 * keys, events, attempts and provider orders are deleted with their job through ON DELETE CASCADE,
 * which takes effect only with foreign keys on. The natural key is unique per tenant only where it
 * is not NULL.
 */
#include "maintenance/job_store/job_store_schema.h"

namespace qh {

// The meta table's id is checked to equal 1, so it holds at most one row. Its version is checked
// to equal 1, so no other claims version can even be stored. A claim's commit sha must be empty,
// 40 characters or 64 characters long.
const std::string_view kClaimsHalfBatch = R"sql(
CREATE TABLE IF NOT EXISTS maintenance_claim_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  schema_version INTEGER NOT NULL CHECK (schema_version = 1)
);
INSERT OR IGNORE INTO maintenance_claim_meta (id, schema_version) VALUES (1, 1);
CREATE TABLE IF NOT EXISTS maintenance_claims (
  repository_id INTEGER NOT NULL CHECK (repository_id > 0),
  issue_number INTEGER NOT NULL CHECK (issue_number > 0),
  admitted_issue_digest TEXT NOT NULL CHECK (length(admitted_issue_digest) = 64),
  policy_version TEXT NOT NULL CHECK (length(policy_version) BETWEEN 1 AND 80),
  worker_id TEXT NOT NULL CHECK (length(worker_id) BETWEEN 1 AND 80),
  claimed_at_ms INTEGER NOT NULL CHECK (claimed_at_ms > 0),
  commit_sha TEXT NOT NULL DEFAULT '' CHECK (commit_sha = '' OR length(commit_sha) = 40 OR length(commit_sha) = 64),
  PRIMARY KEY (repository_id, issue_number, admitted_issue_digest, policy_version)
);
CREATE TABLE IF NOT EXISTS maintenance_attempts (
  repository_id INTEGER NOT NULL,
  issue_number INTEGER NOT NULL,
  admitted_issue_digest TEXT NOT NULL,
  policy_version TEXT NOT NULL,
  attempt_number INTEGER NOT NULL CHECK (attempt_number > 0),
  policy_revision TEXT NOT NULL CHECK (length(policy_revision) BETWEEN 1 AND 80),
  publish_intent TEXT NOT NULL CHECK (publish_intent IN ('none', 'requested')),
  head_sha TEXT NOT NULL CHECK (length(head_sha) = 40 OR length(head_sha) = 64),
  evidence_digest TEXT NOT NULL CHECK (length(evidence_digest) = 64),
  result TEXT NOT NULL CHECK (result IN ('uncertain', 'succeeded', 'failed')),
  PRIMARY KEY (repository_id, issue_number, admitted_issue_digest, policy_version, attempt_number),
  FOREIGN KEY (repository_id, issue_number, admitted_issue_digest, policy_version)
    REFERENCES maintenance_claims (repository_id, issue_number, admitted_issue_digest, policy_version)
);
)sql";

// Existing rows receive the empty default, which the column's CHECK on new stores also accepts.
const std::string_view kClaimsCommitShaColumn =
    "ALTER TABLE maintenance_claims ADD COLUMN commit_sha TEXT NOT NULL DEFAULT ''";

// Kept apart from the job batch so the migration can read the version before it decides what to
// run. The version column has no CHECK, so a value written by a newer schema can still be read and
// refused.
const std::string_view kJobStoreMetaTable = R"sql(
CREATE TABLE IF NOT EXISTS job_store_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  schema_version INTEGER NOT NULL
);
)sql";

// Besides the three indexes every store has, the page query gets one index
// per filter it can be given (state, repository, repository and state, issue),
// each ending in the page order, so that a page reads no more rows than it
// returns plus one; stale-lease recovery reads only the rows holding a lease.
const std::string_view kJobHalfBatch = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
  job_id TEXT PRIMARY KEY CHECK (length(job_id) BETWEEN 16 AND 36),
  tenant_id TEXT NOT NULL DEFAULT 'local',
  owner TEXT NOT NULL CHECK (length(owner) BETWEEN 1 AND 128),
  repository_id INTEGER NOT NULL CHECK (repository_id >= 0),
  repository TEXT NOT NULL,
  issue_number INTEGER NOT NULL CHECK (issue_number > 0),
  natural_key TEXT,
  issue_revision_digest TEXT,
  policy_revision TEXT,
  state TEXT NOT NULL,
  current_provider TEXT,
  branch TEXT,
  base_sha TEXT,
  head_sha TEXT,
  evidence_ref TEXT,
  evidence_sha256 TEXT,
  pr_url TEXT,
  failure_category TEXT,
  failure_detail TEXT,
  attempt_number INTEGER NOT NULL DEFAULT 0 CHECK (attempt_number >= 0),
  handoff_count INTEGER NOT NULL DEFAULT 0 CHECK (handoff_count >= 0),
  cancel_requested_at_ms INTEGER,
  cancel_requested_by TEXT,
  lease_owner TEXT,
  lease_expires_at_ms INTEGER,
  deadline_ms INTEGER,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  outcome_json TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS jobs_natural_key ON jobs (tenant_id, natural_key) WHERE natural_key IS NOT NULL;
CREATE INDEX IF NOT EXISTS jobs_tenant_created ON jobs (tenant_id, created_at_ms DESC, job_id DESC);
CREATE INDEX IF NOT EXISTS jobs_tenant_issue ON jobs (tenant_id, repository, issue_number);
CREATE INDEX IF NOT EXISTS jobs_tenant_state_created ON jobs (tenant_id, state, created_at_ms DESC, job_id DESC);
CREATE INDEX IF NOT EXISTS jobs_tenant_repository_created
  ON jobs (tenant_id, repository, created_at_ms DESC, job_id DESC);
CREATE INDEX IF NOT EXISTS jobs_tenant_repository_state_created
  ON jobs (tenant_id, repository, state, created_at_ms DESC, job_id DESC);
CREATE INDEX IF NOT EXISTS jobs_tenant_issue_created ON jobs (tenant_id, issue_number, created_at_ms DESC, job_id DESC);
CREATE INDEX IF NOT EXISTS jobs_lease_expiry ON jobs (lease_expires_at_ms) WHERE lease_owner IS NOT NULL;
CREATE TABLE IF NOT EXISTS job_idempotency (
  tenant_id TEXT NOT NULL,
  idempotency_key TEXT NOT NULL CHECK (length(idempotency_key) BETWEEN 1 AND 200),
  job_id TEXT NOT NULL REFERENCES jobs (job_id) ON DELETE CASCADE,
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (tenant_id, idempotency_key)
);
CREATE TABLE IF NOT EXISTS job_events (
  job_id TEXT NOT NULL REFERENCES jobs (job_id) ON DELETE CASCADE,
  seq INTEGER NOT NULL CHECK (seq > 0),
  at_ms INTEGER NOT NULL,
  kind TEXT NOT NULL,
  from_state TEXT,
  to_state TEXT,
  actor TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (job_id, seq)
);
CREATE TRIGGER IF NOT EXISTS job_events_append_only BEFORE UPDATE ON job_events
BEGIN
  SELECT RAISE(ABORT, 'job events are append-only');
END;
CREATE TABLE IF NOT EXISTS job_attempts (
  job_id TEXT NOT NULL REFERENCES jobs (job_id) ON DELETE CASCADE,
  attempt_number INTEGER NOT NULL CHECK (attempt_number > 0),
  turn INTEGER NOT NULL CHECK (turn > 0),
  provider TEXT NOT NULL,
  cli_version TEXT,
  session_ref TEXT,
  started_at_ms INTEGER NOT NULL,
  finished_at_ms INTEGER,
  outcome TEXT NOT NULL,
  failure_category TEXT,
  detail TEXT NOT NULL DEFAULT '',
  provider_outcome TEXT,
  resets_at_ms INTEGER,
  PRIMARY KEY (job_id, attempt_number, turn)
);
CREATE TABLE IF NOT EXISTS job_provider_orders (
  job_id TEXT PRIMARY KEY REFERENCES jobs (job_id) ON DELETE CASCADE,
  providers TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS job_prs (
  repository_id INTEGER NOT NULL,
  branch TEXT NOT NULL,
  tenant_id TEXT NOT NULL,
  url TEXT NOT NULL,
  head_sha TEXT NOT NULL,
  first_job_id TEXT NOT NULL,
  last_job_id TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (repository_id, branch)
);
)sql";

}  // namespace qh
