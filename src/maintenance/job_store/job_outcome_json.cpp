#include "maintenance/job_store/job_outcome_json.h"

#include <nlohmann/json.hpp>

#include "json/record_fields.h"
#include "json/strict_reader.h"
#include "json/writer.h"

namespace qh {

namespace {

constexpr JsonField<ProviderWait> kWaitFields[] = {
    json_field<&ProviderWait::limited_provider>("limited_provider"),
    json_field<&ProviderWait::category>("category"),
    json_field<&ProviderWait::resets_at_ms>("resets_at_ms"),
    json_field<&ProviderWait::how_to_resume>("how_to_resume"),
    json_field<&ProviderWait::max_handoffs_reached>("max_handoffs_reached"),
    json_field<&ProviderWait::skipped>("skipped"),
};

struct WaitJson {
  static void write(JsonWriter& w, const ProviderWait& wait) { json_write_record(w, wait, kWaitFields); }
  static Result<ProviderWait> read(const nlohmann::json& v, const JsonPath& /*path*/) {
    QH_TRY_ASSIGN(r, ObjectReader::open(v));
    return json_read_record(r, kWaitFields, JsonUnknownKeys::Ignore);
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

Result<std::string> job_outcome_to_json(const JobOutcome& o) {
  JsonWriter w(JsonStyle::Compact);
  json_write_record(w, o, kOutcomeFields);
  return std::move(w).finish();
}

Result<JobOutcome> job_outcome_from_json(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  QH_TRY_ASSIGN(r, ObjectReader::open(value));
  // Keys this reader does not know are skipped.
  return json_read_record(r, kOutcomeFields, JsonUnknownKeys::Ignore);
}

}  // namespace qh
