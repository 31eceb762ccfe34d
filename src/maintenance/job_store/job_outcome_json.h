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
#include "json/writer.h"
#include "maintenance/job_records.h"

namespace qh {

Result<std::string> job_outcome_to_json(const JobOutcome& outcome);
// The same members as an in-memory value (keys in ascending byte order), for
// views built as values.
Result<nlohmann::json> job_outcome_value(const JobOutcome& outcome);
// Errors are the JSON reader's own messages.
Result<JobOutcome> job_outcome_from_json(std::string_view text);
// The `waiting` member of an outcome: every key required except
// `resets_at_ms`; null means none.
Result<std::optional<ProviderWait>> provider_wait_from_json(const nlohmann::json& value);
// The waiting record as an object with its keys in `order`, and as a value.
void provider_wait_write(JsonWriter& w, const ProviderWait& wait, JsonObjectOrder order);
Result<nlohmann::json> provider_wait_value(const ProviderWait& wait);

}  // namespace qh
