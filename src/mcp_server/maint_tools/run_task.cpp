/*
 * Handles maint_run_task. It checks that the repository is enrolled, then checks the optional
 * label and the provider order. It requires exactly one of issue or prompt, and only the local
 * tenant may file a new issue from a prompt. It confirms through gh that the issue is open and
 * labelled, and all of this happens before anything is written to the job store. It then creates a
 * job for the issue, starts a `maint run` child only when the job is new, and re-reads the job so
 * the answer shows its state after the launch.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "json/strict_reader.h"
#include "maintenance/job_store/job_create.h"
#include "mcp_server/auth/auth_store.h"
#include "mcp_server/maint_tools/maint_run_child.h"
#include "mcp_server/maint_tools/github_calls.h"
#include "mcp_server/maint_tools/job_view.h"

namespace qh {

namespace {

ControlError run_task_invalid(std::string message) {
  return engine_error(ControlErrorCode::InvalidParams, std::move(message));
}

// Only JSON integers count. Unsigned values pass as they are and signed ones only when
// non-negative. A float such as 3.0, the string "3" or -1 yields no issue, which the exactly-one
// check then judges.
std::optional<uint64_t> run_task_issue_arg(const nlohmann::json& args) {
  const nlohmann::json* v = engine_member(args, "issue");
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->get<int64_t>() < 0) return std::nullopt;
  return static_cast<uint64_t>(v->get<int64_t>());
}

// `gh issue view`: nothing when the issue is open and carries the label.
std::optional<ControlError> run_task_check_issue(const EnginePaths& paths, const EnrollmentRecord& record,
                                                 uint64_t issue) {
  // In run_gh's result, index 0 holds gh's output and index 1 holds error text. Either failure is
  // reported as NotFound through `unreadable`.
  auto ran = run_gh(paths, {"issue", "view", std::to_string(issue), "--repo", record.repository, "--json",
                            "state,labels"});
  auto unreadable = [&](std::string_view why) {
    return engine_error(ControlErrorCode::NotFound,
                        fmt::format("issue #{} of {} could not be read: {}", issue, record.repository, why));
  };
  if (ran.index() == 1) return unreadable(std::get<1>(ran));
  auto parsed = json_parse_strict(std::get<0>(ran));
  if (!parsed) return unreadable("gh returned something other than JSON");
  const nlohmann::json* state = engine_member(*parsed, "state");
  // The state is compared case-insensitively, so "OPEN" passes. A missing or non-string state
  // counts as closed.
  if (!state || !state->is_string() || !ascii_equal_folded(state->get_ref<const std::string&>(), "open")) {
    return run_task_invalid(fmt::format("issue #{} is closed", issue));
  }
  std::vector<std::string> labels;
  // A missing or non-array `labels`, and entries without a string name, add no labels; they are
  // not errors.
  if (const nlohmann::json* list = engine_member(*parsed, "labels"); list && list->is_array()) {
    for (const auto& label : *list) {
      if (const nlohmann::json* name = engine_member(label, "name"); name && name->is_string()) {
        labels.push_back(name->get<std::string>());
      }
    }
  }
  if (!issue_labels_contain(labels, record.label)) {
    return run_task_invalid(fmt::format(
        "issue #{} does not carry the {} label; a collaborator with triage access adds it", issue, record.label));
  }
  return std::nullopt;
}

}  // namespace

EngineResult engine_maint_run_task(const McpToolCall& call) {
  const auto& [args, principal, paths] = call;
  auto repo_arg = engine_repo_arg(paths, args);
  if (auto* e = std::get_if<ControlError>(&repo_arg)) return *e;
  const auto& [repo, found] = std::get<EngineRepoArg>(repo_arg);
  if (!found) return engine_not_enrolled(repo);
  const EnrollmentRecord& record = *found;

  // The label is optional and a non-string label is ignored. It is only compared,
  // case-insensitively, to refuse a mismatch; the record's label is what gets used.
  if (const nlohmann::json* label = engine_member(args, "label"); label && label->is_string()) {
    if (!ascii_equal_folded(label->get_ref<const std::string&>(), record.label)) {
      return run_task_invalid(fmt::format("label {} is not {}'s admission label ({})",
                                          label->get_ref<const std::string&>(), record.repository, record.label));
    }
  }
  auto order = engine_provider_order_arg(args);
  // An absent order is checked as an empty list. The child still gets `order` itself, so "absent"
  // reaches it as absent and the policy's order applies.
  if (auto refused = engine_provider_order_check(order.value_or(std::vector<std::string>{}), record)) return *refused;

  const auto issue_arg = run_task_issue_arg(args);
  const nlohmann::json* prompt = engine_member(args, "prompt");
  const bool has_prompt = prompt && prompt->is_string();
  // Rejects both being present, and neither being present.
  if (issue_arg.has_value() == has_prompt) return run_task_invalid("pass exactly one of issue or prompt");
  uint64_t issue = 0;
  if (issue_arg) {
    issue = *issue_arg;
  } else {
    if (principal.tenant != kLocalTenant) {
      return engine_error(ControlErrorCode::Denied, "only the machine owner may create issues; pass issue");
    }
    // Each retry with a prompt would file a new issue, so a key cannot make this call repeatable.
    if (engine_member(args, "idempotency_key")) {
      return run_task_invalid("idempotency_key needs issue: creating an issue from prompt is not idempotent");
    }
    auto filed = gh_issue_create(paths, record.repository, record.label, prompt->get_ref<const std::string&>());
    if (auto* text = std::get_if<std::string>(&filed)) return engine_error(ControlErrorCode::Internal, *text);
    issue = std::get<uint64_t>(filed);
  }
  // A freshly filed issue is checked too, so its state and label are confirmed the same way as a
  // given one.
  if (auto refused = run_task_check_issue(paths, record, issue)) return *refused;

  auto opened = engine_open_job_store(paths);
  if (auto* e = std::get_if<ControlError>(&opened)) return *e;
  JobStore& store = std::get<JobStore>(opened);
  JobCreateRequest request;
  request.tenant_id = principal.tenant;
  request.owner = mcp_principal_actor_name(principal);
  request.repository = record.repository;
  request.repository_id = record.repository_id;
  request.issue_number = issue;
  request.policy_revision = record.policy_revision;
  // For example, issue 42 gives the branch "quillhart/issue-42".
  request.branch = fmt::format("quillhart/issue-{}", issue);
  // With an issue, a non-string key is ignored and the job is created without one.
  if (const nlohmann::json* key = engine_member(args, "idempotency_key"); key && key->is_string()) {
    request.idempotency_key = key->get<std::string>();
  }
  auto created = job_store_create_job(store, request, clock_now_ms());
  if (!created) return job_store_error_to_tool_error(created.error(), std::nullopt);

  nlohmann::json runner;
  // `created` is false when the store returned an existing job for this request, for example
  // through the idempotency key. No second child is started in that case.
  if (created->created) {
    MaintRunLaunch launch{created->job.repository, record.label, created->job.job_id, principal.tenant, issue, order};
    runner = start_maint_run_child(paths, launch);
  } else {
    runner = {{"started", false},
              {"detail", "an existing job for this request was returned; no second run was started"}};
  }
  // The job is re-read after the launch because a child that cannot start fails the job. The view
  // then shows that state, not the state at creation.
  auto reread = engine_load_job(store, principal.tenant, created->job.job_id);
  if (auto* e = std::get_if<ControlError>(&reread)) return *e;
  auto view =
      job_detail_view(store, std::get<JobRecord>(reread), principal.correlation_id, paths.limits.evidence_parse_max);
  if (auto* e = std::get_if<ControlError>(&view)) return *e;
  return nlohmann::json{{"created", created->created}, {"job", std::move(std::get<nlohmann::json>(view))},
                        {"runner", std::move(runner)}};
}

}  // namespace qh
