#pragma once
// The record an attempt leaves when it stops before its evidence was
// verified: `partial.json` in the attempt's evidence directory, what ran,
// what failed, what the providers did and what the base reproduction
// printed, redacted and explicitly unverified.

#include <string>
#include <string_view>

#include "base/result.h"
#include "maintenance/job/run_context.h"

namespace qh {

inline constexpr size_t kPartialTailChars = 4000;

// The last 4000 characters of the text (all of it when shorter), never
// splitting a UTF-8 sequence.
std::string tail_chars(std::string_view text);

// The file's bytes: pretty JSON, keys in ascending byte order at every
// level, and a final line feed.
Result<std::string> partial_evidence_json(MaintenanceRunContext& ctx, const JobRunState& run,
                                          const StepFailure& failure);

// Writes `partial.json` into `attempt-<job attempt>` of the job's evidence
// directory (never over an existing one: "write partial.json") and returns
// that directory relative to the data home.
Result<std::string> write_partial_evidence(MaintenanceRunContext& ctx, const JobRunState& run,
                                           const StepFailure& failure);

}  // namespace qh
