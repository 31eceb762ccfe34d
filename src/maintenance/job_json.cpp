/*
 * Builds nlohmann::json views of job records, attempt lists, pull-request rows and provider waits
 * for command output. An optional column becomes null through opt when it is empty. A nested
 * record with its own field table, such as a wait or an outcome, goes through written_or_null,
 * which logs at debug level and writes null if that record fails. So one bad nested value blanks
 * only its key and never fails the whole view. Keys are listed alphabetically, in the same order
 * the objects print them.
 */
#include "maintenance/job_json.h"

#include <nlohmann/json.hpp>

#include "logging/log_macros.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_outcome_json.h"
#include "maintenance/job_store/job_queries.h"

namespace qh {

namespace {

template <typename T>
nlohmann::json opt(const std::optional<T>& v) {
  // An engaged value goes through nlohmann's normal conversion for T. An empty one becomes JSON
  // null, not an absent key.
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// A record written by its own field table, or null when that failed.
nlohmann::json written_or_null(Result<nlohmann::json> value, std::string_view what) {
  // On failure the error is logged and swallowed, so callers always get a value back.
  if (value.ok()) return std::move(value).value();
  // Texts, integers and booleans always write.
  QH_LOG_DEBUG("the {} did not write as a value: {}", what, value.error().to_string());
  return nullptr;
}

// A failure with no category prints "category": null, since failure_category_name maps none to
// null.
nlohmann::json failure_to_json(const JobFailure& f) {
  return {
      {"action", f.action},
      {"category", failure_category_name(f.category)},
      {"detail", f.detail},
      {"retry_safe", f.retry_safe},
  };
}

}  // namespace

nlohmann::json cli_job_state_name(JobState state) { return job_state_name(state); }

nlohmann::json failure_category_name(std::optional<FailureCategory> category) {
  if (!category) return nullptr;
  // The category text is copied into a std::string before it becomes a JSON string.
  return std::string(failure_category_text(*category));
}

nlohmann::json job_wait_to_json(const std::optional<ProviderWait>& wait) {
  if (!wait) return nullptr;
  // A wait that fails to write looks the same as no wait: both give null.
  return written_or_null(provider_wait_value(*wait), "waiting record");
}

// cancellation is the value derived on load, and job.failure and job.outcome are each null when
// absent. The lease columns and natural_key are not part of this view.
nlohmann::json job_to_json(const JobRecord& job) {
  return {
      {"attempt_number", job.attempt_number},
      {"base_sha", opt(job.base_sha)},
      {"branch", opt(job.branch)},
      {"cancel_requested_at_ms", opt(job.cancel_requested_at_ms)},
      {"cancel_requested_by", opt(job.cancel_requested_by)},
      {"cancellation", std::string(cancellation_text(job.cancellation))},
      {"created_at_ms", job.created_at_ms},
      {"current_provider", opt(job.current_provider)},
      {"deadline_ms", opt(job.deadline_ms)},
      {"evidence_ref", opt(job.evidence_ref)},
      {"evidence_sha256", opt(job.evidence_sha256)},
      {"failure", job.failure ? failure_to_json(*job.failure) : nlohmann::json(nullptr)},
      {"handoff_count", job.handoff_count},
      {"head_sha", opt(job.head_sha)},
      {"issue_number", job.issue_number},
      {"issue_revision_digest", opt(job.issue_revision_digest)},
      {"job_id", job.job_id},
      {"outcome", job.outcome ? written_or_null(job_outcome_value(*job.outcome), "outcome") : nlohmann::json(nullptr)},
      {"owner", job.owner},
      {"policy_revision", opt(job.policy_revision)},
      {"pr_url", opt(job.pr_url)},
      {"repository", job.repository},
      {"repository_id", job.repository_id},
      {"state", cli_job_state_name(job.state)},
      {"tenant_id", job.tenant_id},
      {"updated_at_ms", job.updated_at_ms},
  };
}

nlohmann::json job_attempt_to_json(const std::vector<JobAttemptRow>& attempts) {
  // Starting from an explicit array means an empty attempt list prints [] rather than null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : attempts) {
    list.push_back({
        {"attempt_number", a.attempt_number},
        {"cli_version", opt(a.cli_version)},
        {"detail", a.detail},
        {"failure_category", failure_category_name(a.failure_category)},
        {"finished_at_ms", opt(a.finished_at_ms)},
        {"outcome", std::string(attempt_outcome_text(a.outcome))},
        {"provider", a.provider},
        {"provider_outcome", opt(a.provider_outcome)},
        {"resets_at_ms", opt(a.resets_at_ms)},
        {"session_ref", opt(a.session_ref)},
        {"started_at_ms", a.started_at_ms},
        {"turn", a.turn},
    });
  }
  return list;
}

nlohmann::json job_pr_to_json(const std::optional<JobPrRow>& pr) {
  if (!pr) return nullptr;
  return {
      {"branch", pr->branch},
      {"created_at_ms", pr->created_at_ms},
      {"first_job_id", pr->first_job_id},
      {"head_sha", pr->head_sha},
      {"last_job_id", pr->last_job_id},
      {"repository_id", pr->repository_id},
      {"updated_at_ms", pr->updated_at_ms},
      {"url", pr->url},
  };
}

void json_object_put_job_state(nlohmann::json& object, std::string_view key, std::optional<JobState> state) {
  // Assigning through operator[] replaces any value already stored under the key.
  object[std::string(key)] = state ? cli_job_state_name(*state) : nlohmann::json(nullptr);
}

}  // namespace qh
