/*
 * Turns a job outcome into compact JSON text and reads it back. Two field tables drive it: one for
 * the outcome and one for its nested waiting record. The generic record writer and reader walk
 * these tables in their declared order. The nested `waiting` member goes through WaitJson, which
 * hands reading to provider_wait_from_json, so a waiting record may be given either as an object
 * or as a six-element array. The in-memory value forms are built from the same tables.
 */
#include "maintenance/job_store/job_outcome_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/record_fields.h"
#include "json/strict_reader.h"
#include "json/writer.h"

namespace qh {

namespace {

// The array form read in provider_wait_from_json takes its six elements in these same positions.
// Reordering this table must be matched there.
constexpr JsonField<ProviderWait> kWaitFields[] = {
    json_field<&ProviderWait::limited_provider>("limited_provider"),
    json_field<&ProviderWait::category>("category"),
    json_field<&ProviderWait::resets_at_ms>("resets_at_ms"),
    json_field<&ProviderWait::how_to_resume>("how_to_resume"),
    json_field<&ProviderWait::max_handoffs_reached>("max_handoffs_reached"),
    json_field<&ProviderWait::skipped>("skipped"),
};

// Adapts the waiting record to the outcome table. It writes through kWaitFields. It reads through
// provider_wait_from_json, so both the object and array forms are accepted inside an outcome.
struct WaitJson {
  static void write(JsonWriter& w, const ProviderWait& wait) { json_write_record(w, wait, kWaitFields); }
  static Result<ProviderWait> read(const nlohmann::json& v, const JsonPath& /*path*/) {
    QH_TRY_ASSIGN(wait, provider_wait_from_json(v));
    // A `waiting` key that is present must hold a record. Its absence is what means no wait, so
    // null here is refused rather than read as empty.
    if (!wait) return AppError("invalid type: null, expected a waiting record");
    return std::move(*wait);
  }
};

constexpr JsonField<JobOutcome> kOutcomeFields[] = {
    json_field<&JobOutcome::succeeded>("succeeded"),
    json_field<&JobOutcome::summary>("summary"),
    json_field<&JobOutcome::failed_step>("failed_step"),
    json_field<&JobOutcome::providers>("providers"),
    json_field<&JobOutcome::handoff_occurred>("handoff_occurred"),
    json_field<&JobOutcome::handoffs>("handoffs"),
    json_field<&JobOutcome::checks_passed>("checks_passed"),
    json_field<&JobOutcome::checks_failed>("checks_failed"),
    json_field<&JobOutcome::evidence_ref>("evidence_ref"),
    json_field<&JobOutcome::evidence_sha256>("evidence_sha256"),
    json_field<&JobOutcome::pr_created>("pr_created"),
    json_field<&JobOutcome::pr_url>("pr_url"),
    // Left out, not null, when the job is waiting on nothing.
    json_field<&JobOutcome::waiting, WaitJson>("waiting", JsonPresence::OmitEmpty),
};

}  // namespace

// The writer is consumed by finish. Keys come out in table order, and `waiting` is dropped when
// empty.
Result<std::string> job_outcome_to_json(const JobOutcome& o) {
  JsonWriter w(JsonStyle::Compact);
  json_write_record(w, o, kOutcomeFields);
  return std::move(w).finish();
}

// Null gives an empty optional. Anything that is not an array is read by key, and unknown keys are
// ignored.
Result<std::optional<ProviderWait>> provider_wait_from_json(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<ProviderWait>();
  if (!value.is_array()) {
    QH_TRY_ASSIGN(r, ObjectReader::open(value));
    QH_TRY_ASSIGN(wait, json_read_record(r, kWaitFields, JsonUnknownKeys::Ignore));
    return std::optional<ProviderWait>(std::move(wait));
  }
  // The sequence form: the six members in their declared order.
  if (value.size() != 6) {
    return AppError(fmt::format("invalid length {}, expected a waiting record of 6 elements", value.size()));
  }
  ProviderWait wait;
  QH_TRY_ASSIGN(limited, json_get<std::string>(value[0]));
  QH_TRY_ASSIGN(category, json_get<std::string>(value[1]));
  // resets_at_ms is the only element that may be null. Null leaves it unset, and any other value
  // must read as an int64.
  if (!value[2].is_null()) {
    QH_TRY_ASSIGN(resets, json_get<int64_t>(value[2]));
    wait.resets_at_ms = resets;
  }
  // Each remaining element must have its exact type: strings at indexes 3 and 0–1, a boolean at 4,
  // and a list of strings at 5. The first mismatch returns its error.
  QH_TRY_ASSIGN(how, json_get<std::string>(value[3]));
  QH_TRY_ASSIGN(max_reached, json_get<bool>(value[4]));
  QH_TRY_ASSIGN(skipped, json_get<std::vector<std::string>>(value[5]));
  wait.limited_provider = std::move(limited);
  wait.category = std::move(category);
  wait.how_to_resume = std::move(how);
  wait.max_handoffs_reached = max_reached;
  wait.skipped = std::move(skipped);
  return std::optional<ProviderWait>(std::move(wait));
}

Result<nlohmann::json> job_outcome_value(const JobOutcome& outcome) {
  return json_record_value(outcome, kOutcomeFields);
}

void provider_wait_write(JsonWriter& w, const ProviderWait& wait, JsonObjectOrder order) {
  json_write_record(w, wait, kWaitFields, order);
}

Result<nlohmann::json> provider_wait_value(const ProviderWait& wait) { return json_record_value(wait, kWaitFields); }

// The text must parse whole into an object. A missing required key or a key given twice fails
// inside json_read_record.
Result<JobOutcome> job_outcome_from_json(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  QH_TRY_ASSIGN(r, ObjectReader::open(value));
  // Keys this reader does not know are skipped.
  return json_read_record(r, kOutcomeFields, JsonUnknownKeys::Ignore);
}

}  // namespace qh
