#pragma once
// Release 0.7.0 kept maintenance work only as claims and publication
// attempts. When the job half of such a store is created, every claim
// becomes a job (with its evidence found again, or the repository's name
// from an enrollment), so that `maint` and the job tools see the old work.

#include <cstdint>
#include <filesystem>

#include "base/result.h"

struct sqlite3;

namespace qh {

// Runs inside the migration's write transaction, after the job tables are
// made and before the version row is written: an error rolls it all back,
// and the next open tries again.
Status legacy_claims_import(sqlite3* db, const std::filesystem::path& data_home, int64_t now_ms);

}  // namespace qh
