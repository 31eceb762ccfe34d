/*
 * Builds the JSON shapes the engine tools return for maintenance jobs. job_summary_view works from
 * the JobRecord alone, classifying the state by its numeric value and guessing the evidence kind
 * from the stored digest. job_detail_view starts from that summary and overlays data from the
 * store (attempts, a pull request row) and from disk (the evidence actually read), falling back to
 * the outcome's check lists when the evidence gives no checks. engine_list_jobs turns the call's
 * filters into a store query and maps each job through the summary view.
 */
#include "mcp_server/maint_tools/job_view.h"

#include "core/text.h"
#include "maintenance/job_store/job_attempts.h"
#include "maintenance/job_store/job_evidence.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_queries.h"
#include "mcp_server/maint_tools/evidence_read.h"
#include "mcp_server/maint_tools/repository_reads.h"

namespace qh {

namespace {

// Polling hint of 15 seconds, given only while a job is not in a resting state.
constexpr int64_t kJobPollAfterMs = 15000;

nlohmann::json view_optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}

}  // namespace

std::string_view cancellation_status_name(Cancellation cancellation) { return cancellation_text(cancellation); }

nlohmann::json pr_view_from_url(const std::optional<std::string>& url) {
  if (!url) return nullptr;
  nlohmann::json number;
  const std::string_view u = *url;
  if (size_t at = u.find("/pull/"); at != std::string_view::npos) {
    // 6 is the length of "/pull/".
    std::string_view rest = u.substr(at + 6);
    rest = rest.substr(0, rest.find_first_of("#/?"));
    if (auto n = parse_u64_decimal(rest)) number = *n;
  }
  return {{"url", *url}, {"number", number}};
}

nlohmann::json job_summary_view(const JobRecord& job, const std::optional<std::string>& correlation_id) {
  // The flags below are ranges of the enum's underlying value, so they depend on the declaration
  // order of the job states.
  const auto index = static_cast<unsigned>(job.state);
  nlohmann::json evidence;
  // A digest on the record means a bundle, otherwise a partial record; verified stays null because
  // nothing is read from disk here.
  if (job.evidence_ref) {
    evidence = {{"kind", job.evidence_sha256 ? "bundle" : "partial"},
                {"digest", view_optional_text(job.evidence_sha256)},
                {"verified", nullptr}};
  }
  nlohmann::json error;
  if (job.failure) {
    // A failure without a category is reported with the code "uncategorized".
    error = {{"code", job.failure->category ? std::string(failure_category_text(*job.failure->category))
                                            : std::string("uncategorized")},
             {"message", job.failure->detail},
             {"retry_safe", job.failure->retry_safe},
             {"recommended_action", job.failure->action},
             {"correlation_id", view_optional_text(correlation_id)}};
  }
  // Resting covers value 6 and 13 through 17; terminal is 13 through 16 and needs_action is 6 or
  // 17, so 17 rests and needs action without being terminal.
  const bool resting = index == 6 || (index >= 13 && index <= 17);
  return {
      {"job_id", job.job_id},
      {"state", job_state_name(job.state)},
      {"terminal", index >= 13 && index <= 16},
      {"needs_action", index == 6 || index == 17},
      {"repository", job.repository},
      {"issue_number", job.issue_number},
      {"provider", view_optional_text(job.current_provider)},
      {"attempt_number", job.attempt_number},
      {"handoff_count", job.handoff_count},
      {"cancellation", cancellation_status_name(job.cancellation)},
      {"created_by", job.owner},
      {"created_at_ms", job.created_at_ms},
      {"updated_at_ms", job.updated_at_ms},
      {"evidence", evidence},
      {"pr", pr_view_from_url(job.pr_url)},
      {"error", error},
      {"poll_after_ms", resting ? nlohmann::json() : nlohmann::json(kJobPollAfterMs)},
  };
}

// Only pass or fail is known for checks taken from the outcome lists, so exit code and duration
// are null.
nlohmann::json check_entry_view(std::string_view id, bool passed) {
  return {{"id", id}, {"passed", passed}, {"exit_code", nullptr}, {"duration_ms", nullptr}};
}

nlohmann::json job_handoff_views(const std::vector<JobAttemptRow>& rows) {
  nlohmann::json out = nlohmann::json::array();
  // Writing i + 1 < size keeps the loop from underflowing on an empty vector.
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    const auto& a = rows[i];
    const auto& b = rows[i + 1];
    // Example: rows (1, a), (1, b), (2, b) give one handoff a to b for attempt 1, timed at the
    // second row's start; the pair across attempts 1 and 2 is skipped. The result depends on the
    // order the rows arrive in.
    if (a.attempt_number != b.attempt_number || a.provider == b.provider) continue;
    out.push_back({{"attempt_number", a.attempt_number},
                   {"from_provider", a.provider},
                   {"to_provider", b.provider},
                   {"reason", attempt_outcome_text(a.outcome)},
                   {"at_ms", b.started_at_ms}});
  }
  return out;
}

namespace {

nlohmann::json view_attempt(const JobAttemptRow& row) {
  return {{"attempt_number", row.attempt_number},
          {"turn", row.turn},
          {"provider", row.provider},
          {"outcome", attempt_outcome_text(row.outcome)},
          {"failure_category", row.failure_category ? nlohmann::json(failure_category_text(*row.failure_category))
                                                    : nlohmann::json()},
          {"cli_version", view_optional_text(row.cli_version)},
          {"started_at_ms", row.started_at_ms},
          {"finished_at_ms", row.finished_at_ms ? nlohmann::json(*row.finished_at_ms) : nlohmann::json()},
          {"detail", row.detail}};
}

}  // namespace

EngineResult job_detail_view(JobStore& store, const JobRecord& job, const std::optional<std::string>& correlation_id,
                             uint64_t evidence_parse_max) {
  nlohmann::json view = job_summary_view(job, correlation_id);
  // A failure to list attempts aborts the whole view rather than showing it without them.
  auto attempts = job_store_list_attempts(store, job.tenant_id, job.job_id);
  if (!attempts) return job_store_error_to_tool_error(attempts.error(), job.job_id);
  // When the record has no pull request URL, the store's job_pr row may still supply one.
  if (!job.pr_url) {
    auto row = job_store_get_job_pr(store, job.tenant_id, job.job_id);
    if (!row) return job_store_error_to_tool_error(row.error(), job.job_id);
    if (*row) view["pr"] = pr_view_from_url((*row)->url);
  }
  nlohmann::json checks = nlohmann::json::array();
  // Evidence read from disk replaces the summary's guessed object and sets verified; when nothing
  // can be read, the summary's version with null verified stays.
  if (auto evidence = read_job_evidence(store.root, job, evidence_parse_max)) {
    view["evidence"] = {{"kind", evidence->kind}, {"digest", evidence->digest}, {"verified", evidence->verified}};
    checks = evidence->checks;
  }
  // The outcome's lists are used whenever the evidence gives no checks, whether it was unreadable
  // or simply had none; passed checks come first, then failed ones.
  if (checks.empty() && job.outcome) {
    for (const auto& id : job.outcome->checks_passed) checks.push_back(check_entry_view(id, true));
    for (const auto& id : job.outcome->checks_failed) checks.push_back(check_entry_view(id, false));
  }
  view["checks"] = std::move(checks);
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& row : *attempts) rows.push_back(view_attempt(row));
  view["attempts"] = std::move(rows);
  view["handoffs"] = job_handoff_views(*attempts);
  view["branch"] = view_optional_text(job.branch);
  view["head_sha"] = view_optional_text(job.head_sha);
  view["policy_revision"] = view_optional_text(job.policy_revision);
  view["summary"] = job.outcome ? nlohmann::json(job.outcome->summary) : nlohmann::json();
  return view;
}

EngineResult engine_list_jobs(const McpToolCall& call) {
  const auto& [args, principal, paths] = call;
  auto opened = engine_open_existing_job_store(paths);
  if (auto* e = std::get_if<ControlError>(&opened)) return *e;
  auto& store = std::get<std::optional<JobStore>>(opened);
  // Before any store exists the caller gets an empty page rather than an error.
  if (!store) return nlohmann::json{{"jobs", nlohmann::json::array()}, {"next_cursor", nullptr}};
  JobListFilter filter;
  if (const auto* state = engine_member(args, "state"); state && state->is_string()) {
    const auto& text = state->get_ref<const std::string&>();
    auto parsed = job_state_parse(text);
    // An unknown state name is refused, while a state that is not a string is ignored.
    if (!parsed) return engine_error(ControlErrorCode::InvalidParams, "state " + text + " is not a job state");
    filter.state = *parsed;
  }
  if (const auto* repo = engine_member(args, "repo"); repo && repo->is_string()) {
    // The repo argument is resolved against the data home before it is used as a filter.
    filter.repository = resolve_repository_name(engine_data_home(paths), repo->get<std::string>());
  }
  if (const auto* issue = engine_member(args, "issue"); issue && issue->is_number_integer()) {
    // Negative or non-integer issue numbers are ignored rather than refused.
    if (issue->is_number_unsigned() || issue->get<int64_t>() >= 0) filter.issue_number = issue->get<uint64_t>();
  }
  JobPageRequest page;
  // 20 is passed as the default and kJobPageMaxLimit as the cap.
  page.limit = engine_optional_count(args, "limit", 20, kJobPageMaxLimit);
  if (const auto* cursor = engine_member(args, "cursor"); cursor && cursor->is_string()) {
    page.cursor = cursor->get<std::string>();
  }
  auto listed = job_store_list_jobs_page(*store, principal.tenant, filter, page);
  if (!listed) return job_store_error_to_tool_error(listed.error(), std::nullopt);
  nlohmann::json jobs = nlohmann::json::array();
  // Each job in the page gets the summary view, not the detailed one.
  for (const auto& job : listed->jobs) jobs.push_back(job_summary_view(job, principal.correlation_id));
  return nlohmann::json{{"jobs", std::move(jobs)}, {"next_cursor", view_optional_text(listed->next_cursor)}};
}

}  // namespace qh
