#pragma once
// The JSON record of one automation run, as the `record` column of
// automation_runs holds it and the run export writes it: compact, every
// member present in declared order, absent values as null. Read with the
// nested definition, revision and event readers; unknown members skipped,
// the optional ones (revision, times, exit code, error, checkout, event) may
// be missing or null.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "automations/automation_records.h"
#include "base/result.h"
#include "json/locate.h"

namespace qh {

class JsonWriter;

// "queued" or "running".
bool automation_run_status_is_active(std::string_view status);

void automation_run_write(JsonWriter& w, const AutomationRun& run);
// Appends the record's compact JSON to `out`.
void automation_run_to_json(const AutomationRun& run, std::string& out);

Result<AutomationRun> deserialize_automation_run(const nlohmann::json& v, const JsonPath& path = {});
// A whole text (white space may follow); errors end with the line and
// column they are about.
Result<AutomationRun> automation_run_from_json(std::string_view text);
// Whether such a text decodes, with the same errors, without keeping the
// record (its output is not copied).
Status automation_run_check_json(std::string_view text);

}  // namespace qh
