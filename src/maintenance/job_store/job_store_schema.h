#pragma once
// The statements that create the job store's two halves. Every statement
// only adds what is missing, so running a batch again changes nothing.

#include <string_view>

namespace qh {

// The claims half: its meta table with the seed row, claims and attempts.
extern const std::string_view kClaimsHalfBatch;
// The column that claims tables created before it existed lack.
extern const std::string_view kClaimsCommitShaColumn;
// The job half's version table, created before its version is read.
extern const std::string_view kJobStoreMetaTable;
// The job half: jobs, idempotency keys, events with their append-only
// trigger, attempts, provider orders, pull-request rows, and the indexes the
// job operations read through.
extern const std::string_view kJobHalfBatch;

}  // namespace qh
