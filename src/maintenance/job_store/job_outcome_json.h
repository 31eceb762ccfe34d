#pragma once
// The compact JSON text of a job's outcome, as kept in `jobs.outcome_json`,
// and its reader. Keys are written in the record's declared order; reading
// skips keys it does not know and refuses a missing required key, a key
// given twice, a value of the wrong type or range, and trailing text.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "maintenance/job_records.h"

namespace qh {

Result<std::string> job_outcome_to_json(const JobOutcome& outcome);
// Errors are the JSON reader's own messages.
Result<JobOutcome> job_outcome_from_json(std::string_view text);
// The `waiting` member of an outcome: every key required except
// `resets_at_ms`; null means none.
Result<std::optional<ProviderWait>> provider_wait_from_json(const nlohmann::json& value);

}  // namespace qh
