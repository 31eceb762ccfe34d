/*
 * Builds and stores the partial.json record for a job that stopped before verified evidence
 * existed. partial_evidence_json gathers the job's attempt rows, the handoff receipts in the
 * evidence directory and the running record. It writes them as one pretty-printed JSON object with
 * sorted keys, marked kind "partial" and verified false, with free text redacted.
 * write_partial_evidence writes that text into the attempt's evidence directory and returns its
 * reference relative to the data home.
 */
#include "maintenance/job/partial_evidence.h"

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/text.h"
#include "json/writer.h"
#include "maintenance/job/bundle.h"
#include "maintenance/job_store/job_attempts.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_outcome_json.h"
#include "redact/redact.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartialLimitation =
    "Partial record: the job stopped before its evidence was verified. It proves nothing about a fix.";

// Writes each rule's count under the rule's name as one sorted object.
void write_counts(JsonWriter& w, std::string_view name, const std::map<std::string, uint64_t>& counts) {
  w.key(name).begin_sorted_object();
  for (const auto& [rule, n] : counts) w.member(rule, n);
  w.end_object();
}

void write_attempt_row(JsonWriter& w, const JobAttemptRow& a) {
  w.begin_sorted_object();
  w.member("attempt_number", a.attempt_number).member("cli_version", a.cli_version).member("detail", a.detail);
  w.member_json("failure_category", failure_category_to_json(a.failure_category));
  w.member("finished_at_ms", a.finished_at_ms).member("outcome", attempt_outcome_text(a.outcome));
  w.member("provider", a.provider).member("provider_outcome", a.provider_outcome);
  w.member("resets_at_ms", a.resets_at_ms).member("session_ref", a.session_ref);
  w.member("started_at_ms", a.started_at_ms).member("turn", a.turn);
  w.end_object();
}

}  // namespace

// Counts UTF-8 characters from the end: bytes of the form 10xxxxxx are continuation bytes and are
// not counted, so the cut lands on a character start. With a limit of 2, "aéb" (4 bytes) keeps
// "éb"; text with fewer characters than the limit is returned whole.
std::string tail_chars(std::string_view text) {
  size_t count = 0;
  size_t from = text.size();
  while (from > 0 && count < kPartialTailChars) {
    --from;
    if ((static_cast<unsigned char>(text[from]) & 0xC0) != 0x80) ++count;
  }
  return std::string(text.substr(from));
}

Result<std::string> partial_evidence_json(MaintenanceRunContext& ctx, const JobRunState& run,
                                          const StepFailure& failure) {
  if (ctx.store == nullptr) return AppError("the run has no job store");
  QH_TRY_ASSIGN(rows, job_store_list_attempts(*ctx.store, ctx.lease.tenant_id, ctx.job_id));
  QH_TRY_ASSIGN(handoffs, maintenance_handoffs_load(ctx.evidence_dir));
  JsonWriter w(JsonStyle::Pretty);
  w.begin_sorted_object();
  w.member("attempt", run.job_attempt).member("checks_failed", run.checks_failed);
  w.member("checks_passed", run.checks_passed);
  w.key("failure").begin_sorted_object();
  w.member_json("category", failure_category_to_json(failure.category));
  w.member("detail", redact_secrets(failure.detail).text).member("step", failure.step);
  w.end_object();
  w.member("final_state", job_state_display(failure.target));
  w.key("handoffs").begin_array();
  for (const auto& h : handoffs) {
    w.begin_sorted_object();
    w.member("at_ms", h.at_ms).member("attempt", h.attempt).member("category", h.category).member("from", h.from);
    w.member("package_sha256", h.package_sha256).member("reason", h.reason);
    write_counts(w, "redactions", h.redactions);
    write_counts(w, "summary_redactions", h.summary_redactions);
    w.member("summary_truncated", h.summary_truncated).member("to", h.to);
    w.end_object();
  }
  w.end_array();
  w.member("head_sha", run.head_sha).member("job_id", run.job_id).member("kind", "partial");
  w.key("limitations").begin_array().value(kPartialLimitation).end_array();
  w.key("provider_attempts").begin_array();
  for (const auto& a : rows) {
    // Only the rows of the current job attempt are listed.
    if (a.attempt_number == run.job_attempt) write_attempt_row(w, a);
  }
  w.end_array();
  // base_run is absent when the reproduction never ran, and then the field is null.
  if (run.base_run) {
    w.key("reproduction_base").begin_sorted_object();
    w.member("duration_ms", run.base_run->duration_ms).member("exit_code", run.base_run->exit_code);
    // The whole output is redacted before the cut, so that a cut through
    // the start of a secret never keeps its rest.
    w.member("stderr_tail", tail_chars(redact_secrets(run.base_run->stderr_text).text));
    w.member("stdout_tail", tail_chars(redact_secrets(run.base_run->stdout_text).text));
    w.end_object();
  } else {
    w.member_null("reproduction_base");
  }
  w.member("schema_version", 1).key("steps").begin_array();
  for (const auto& step : run.steps) {
    w.begin_sorted_object();
    w.member("detail", redact_secrets(step.detail).text).member("kind", job_step_kind_text(step.kind));
    w.member("name", step.name).member("status", job_step_status_text(step.status));
    w.end_object();
  }
  w.end_array();
  // stopped_in is where the run broke, while final_state above is the state it is recorded as.
  w.member("stopped_in", job_state_display(run.state)).member("verified", false);
  if (run.wait) {
    w.key("waiting");
    provider_wait_write(w, *run.wait, JsonObjectOrder::Sorted);
  } else {
    w.member_null("waiting");
  }
  w.end_object();
  QH_TRY_ASSIGN(text, std::move(w).finish());
  return text + "\n";
}

Result<std::string> write_partial_evidence(MaintenanceRunContext& ctx, const JobRunState& run,
                                           const StepFailure& failure) {
  QH_TRY_ASSIGN(text, partial_evidence_json(ctx, run, failure));
  QH_TRY_ASSIGN(dir, evidence_attempt_dir(ctx.evidence_dir, run.job_attempt));
  // An attempt directory that already exists is reused; chmod then sets 0700 in either case.
  if (Status made = create_new_private_dir(dir); !made.ok() && made.error().os_error() != EEXIST) {
    return AppError::from_errno(made.error().os_error(), "create the attempt evidence directory");
  }
  if (::chmod(dir.c_str(), 0700) != 0) return AppError::from_errno(errno, "create the attempt evidence directory");
  QH_TRY_STATUS(path_full_fsync(dir / "partial.json", text).context("write partial.json"));
  // The returned reference is the directory relative to the data home, which the driver stores as
  // the job's evidence.
  return evidence_ref_relative(ctx.data_home, dir);
}

}  // namespace qh
