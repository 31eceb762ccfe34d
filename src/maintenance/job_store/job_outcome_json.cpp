#include "maintenance/job_store/job_outcome_json.h"

#include <nlohmann/json.hpp>

#include "json/strict_reader.h"
#include "json/writer.h"

namespace qh {

namespace {

void write_wait(JsonWriter& w, const ProviderWait& wait) {
  w.begin_object();
  w.member("limited_provider", wait.limited_provider);
  w.member("category", wait.category);
  w.member("resets_at_ms", wait.resets_at_ms);
  w.member("how_to_resume", wait.how_to_resume);
  w.member("max_handoffs_reached", wait.max_handoffs_reached);
  w.member("skipped", wait.skipped);
  w.end_object();
}

}  // namespace

Result<std::string> job_outcome_to_json(const JobOutcome& o) {
  JsonWriter w(JsonStyle::Compact);
  w.begin_object();
  w.member("succeeded", o.succeeded);
  w.member("summary", o.summary);
  w.member("failed_step", o.failed_step);
  w.member("providers", o.providers);
  w.member("handoff_occurred", o.handoff_occurred);
  w.member("handoffs", o.handoffs);
  w.member("checks_passed", o.checks_passed);
  w.member("checks_failed", o.checks_failed);
  w.member("evidence_ref", o.evidence_ref);
  w.member("evidence_sha256", o.evidence_sha256);
  w.member("pr_created", o.pr_created);
  w.member("pr_url", o.pr_url);
  // Left out, not null, when the job is waiting on nothing.
  if (o.waiting) {
    w.key("waiting");
    write_wait(w, *o.waiting);
  }
  w.end_object();
  return std::move(w).finish();
}

Result<std::optional<ProviderWait>> provider_wait_from_json(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<ProviderWait>();
  QH_TRY_ASSIGN(r, ObjectReader::open(value));
  ProviderWait wait;
  QH_TRY_ASSIGN(limited_provider, r.required<std::string>("limited_provider"));
  QH_TRY_ASSIGN(category, r.required<std::string>("category"));
  QH_TRY_ASSIGN(resets_at_ms, r.optional<int64_t>("resets_at_ms"));
  QH_TRY_ASSIGN(how_to_resume, r.required<std::string>("how_to_resume"));
  QH_TRY_ASSIGN(max_handoffs_reached, r.required<bool>("max_handoffs_reached"));
  QH_TRY_ASSIGN(skipped, r.required<std::vector<std::string>>("skipped"));
  wait.limited_provider = std::move(limited_provider);
  wait.category = std::move(category);
  wait.resets_at_ms = resets_at_ms;
  wait.how_to_resume = std::move(how_to_resume);
  wait.max_handoffs_reached = max_handoffs_reached;
  wait.skipped = std::move(skipped);
  return std::optional<ProviderWait>(std::move(wait));
}

Result<JobOutcome> job_outcome_from_json(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  QH_TRY_ASSIGN(r, ObjectReader::open(value));
  JobOutcome o;
  QH_TRY_ASSIGN(succeeded, r.required<bool>("succeeded"));
  QH_TRY_ASSIGN(summary, r.required<std::string>("summary"));
  QH_TRY_ASSIGN(failed_step, r.optional<std::string>("failed_step"));
  QH_TRY_ASSIGN(providers, r.required<std::vector<std::string>>("providers"));
  QH_TRY_ASSIGN(handoff_occurred, r.required<bool>("handoff_occurred"));
  QH_TRY_ASSIGN(handoffs, r.required<uint32_t>("handoffs"));
  QH_TRY_ASSIGN(checks_passed, r.required<std::vector<std::string>>("checks_passed"));
  QH_TRY_ASSIGN(checks_failed, r.required<std::vector<std::string>>("checks_failed"));
  QH_TRY_ASSIGN(evidence_ref, r.optional<std::string>("evidence_ref"));
  QH_TRY_ASSIGN(evidence_sha256, r.optional<std::string>("evidence_sha256"));
  QH_TRY_ASSIGN(pr_created, r.required<bool>("pr_created"));
  QH_TRY_ASSIGN(pr_url, r.optional<std::string>("pr_url"));
  o.succeeded = succeeded;
  o.summary = std::move(summary);
  o.failed_step = std::move(failed_step);
  o.providers = std::move(providers);
  o.handoff_occurred = handoff_occurred;
  o.handoffs = handoffs;
  o.checks_passed = std::move(checks_passed);
  o.checks_failed = std::move(checks_failed);
  o.evidence_ref = std::move(evidence_ref);
  o.evidence_sha256 = std::move(evidence_sha256);
  o.pr_created = pr_created;
  o.pr_url = std::move(pr_url);
  if (const nlohmann::json* waiting = r.optional_value("waiting")) {
    QH_TRY_ASSIGN(wait, provider_wait_from_json(*waiting));
    o.waiting = std::move(wait);
  }
  // Keys this reader does not know are skipped: finish() is not called.
  return o;
}

}  // namespace qh
