/*
 * Builds the JSON Schema fragments the engine tools share, each as a fresh `nlohmann::json` value.
 * Small helpers make typed, nullable, object and array schemas; the property builders set the
 * patterns and enums for job ids, repositories, provider orders and the tenant assertion.
 * `engine_input_schema` and `engine_output_schema` wrap a tool's own members into its argument and
 * answer schemas. The job schemas are built from `engine_job_properties`, which holds the shared
 * list-form members and adds the detail-only ones.
 */
#include "mcp_server/tools/tool_schemas.h"

#include <nlohmann/json.hpp>

#include "maintenance/job_store/job_model.h"
#include "maintenance/maint_provider.h"
#include "maintenance/policy/provider_order.h"
#include "mcp_server/tools/catalogue.h"

namespace qh {

namespace {

using Json = nlohmann::json;

// A bare type with no further constraints.
Json engine_schema_of_type(std::string_view type_name) { return Json{{"type", type_name}}; }

// Keeps the given order, so the "required" arrays list names as the caller wrote them.
Json engine_schema_required(const std::vector<std::string_view>& names) {
  Json required = Json::array();
  for (std::string_view name : names) required.push_back(name);
  return required;
}

// Lower-case letters, digits, ".", "_" and "-", 1 to 64 of them; the description tells clients a
// mismatch with the credential's tenant is denied.
Json engine_tenant_id_property() {
  return Json{{"type", "string"},
              {"pattern", "^[a-z0-9._-]{1,64}$"},
              {"description", "Optional assertion: must equal the credential's tenant, or the call is denied"}};
}

// A job's evidence: absent (null), or its kind with the digest and whether
// the bundle verified.
Json engine_evidence_reference_schema() {
  // A type array lets the value be null. When it is an object, `kind` must be present and be
  // "bundle" or "partial", while `digest` and `verified` may be null or left out.
  return Json{{"type", {"object", "null"}},
              {"properties",
               {{"kind", {{"type", "string"}, {"enum", {"bundle", "partial"}}}},
                {"digest", nullable_type_schema("string")},
                {"verified", nullable_type_schema("boolean")}}},
              {"required", {"kind"}}};
}

// Null, or an object that must carry `url`; `number` may be null.
Json engine_pr_reference_schema() {
  return Json{{"type", {"object", "null"}},
              {"properties", {{"url", engine_schema_of_type("string")}, {"number", nullable_type_schema("integer")}}},
              {"required", {"url"}}};
}

// Only the first four members are required, so an attempt still running can leave out its finish
// time and failure fields.
Json engine_attempt_schema() {
  return engine_object_schema({{"attempt_number", engine_schema_of_type("integer")},
                                    {"turn", engine_schema_of_type("integer")},
                                    {"provider", engine_schema_of_type("string")},
                                    {"outcome", engine_schema_of_type("string")},
                                    {"failure_category", nullable_type_schema("string")},
                                    {"cli_version", nullable_type_schema("string")},
                                    {"started_at_ms", engine_schema_of_type("integer")},
                                    {"finished_at_ms", nullable_type_schema("integer")},
                                    {"detail", engine_schema_of_type("string")}},
                                   {"attempt_number", "turn", "provider", "outcome"});
}

// A handoff needs its attempt and both providers; `reason` and `at_ms` are optional.
Json engine_handoff_schema() {
  return engine_object_schema({{"attempt_number", engine_schema_of_type("integer")},
                                    {"from_provider", engine_schema_of_type("string")},
                                    {"to_provider", engine_schema_of_type("string")},
                                    {"reason", engine_schema_of_type("string")},
                                    {"at_ms", engine_schema_of_type("integer")}},
                                   {"attempt_number", "from_provider", "to_provider"});
}

// A check must name itself and say whether it passed; its exit code and duration may be null.
Json engine_check_schema() {
  return engine_object_schema({{"id", engine_schema_of_type("string")},
                                    {"passed", engine_schema_of_type("boolean")},
                                    {"exit_code", nullable_type_schema("integer")},
                                    {"duration_ms", nullable_type_schema("integer")}},
                                   {"id", "passed"});
}

}  // namespace

// The example in the description has 32 hex digits, the longest the pattern takes.
Json engine_job_id_property() {
  return Json{{"type", "string"},
              {"pattern", "^job-[0-9a-f]{12,32}$"},
              {"description", "Job id from maint_run_task or list_jobs, for example job-0123456789abcdef0123456789abcdef"}};
}

// 201 is the longest form the pattern allows: 100 + "/" + 100.
Json engine_repo_property() {
  return Json{{"type", "string"},
              {"pattern", "^[A-Za-z0-9_.-]{1,100}/[A-Za-z0-9_.-]{1,100}$"},
              {"maxLength", 201},
              {"description", "Repository as owner/name, for example acme/api"}};
}

// The enum is rebuilt from `engine_provider_names` on each call, so it follows the engine's
// provider list; uniqueItems rejects a provider named twice.
Json engine_provider_order_property() {
  return Json{{"type", "array"},
              {"items", {{"type", "string"}, {"enum", engine_provider_names()}}},
              {"minItems", 1},
              {"maxItems", 4},
              {"uniqueItems", true},
              {"description",
               "Providers for this run, in order; a subset of the repository policy's order. Needs an engine build "
               "with `maint run --provider-order`"}};
}

// Uses each state's display text, in the order of `kAllJobStates`, so the enum matches what the
// job views write in `state`.
Json engine_job_state_names() {
  Json names = Json::array();
  for (JobState state : kAllJobStates) names.push_back(job_state_display(state));
  return names;
}

// Short names, in the order of `kAllMaintProviders`.
std::vector<std::string> engine_provider_names() {
  std::vector<std::string> names;
  for (MaintProvider provider : kAllMaintProviders) names.emplace_back(provider_short_name(provider));
  return names;
}

std::vector<std::string> agent_kinds_to_names(std::span<const AgentKind> agents) {
  std::vector<std::string> names;
  names.reserve(agents.size());
  for (AgentKind agent : agents) names.emplace_back(agent_kind_name(agent));
  return names;
}

// `tenant_id` is assigned after the caller's properties, so it overwrites any member of that name.
Json engine_input_schema(Json properties, const std::vector<std::string_view>& required) {
  properties["tenant_id"] = engine_tenant_id_property();
  return mcp_build_object_schema(std::move(properties), required);
}

// Example: alternatives {{"job"}, {"jobs"}} give anyOf [{"required":["job"]},
// {"required":["jobs"]}, {"required":["error"]}], so an answer must match one success form or
// carry `error`.
Json engine_output_schema(Json properties, const std::vector<std::vector<std::string_view>>& alternatives) {
  properties["error"] = engine_error_schema();
  Json any_of = Json::array();
  for (const auto& names : alternatives) any_of.push_back({{"required", engine_schema_required(names)}});
  any_of.push_back({{"required", {"error"}}});
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"anyOf", std::move(any_of)}};
}

// `correlation_id` is typed as string or null but is not required.
Json engine_error_schema() {
  return engine_object_schema({{"code", engine_schema_of_type("string")},
                                    {"message", engine_schema_of_type("string")},
                                    {"retry_safe", engine_schema_of_type("boolean")},
                                    {"recommended_action", engine_schema_of_type("string")},
                                    {"correlation_id", nullable_type_schema("string")}},
                                   {"code", "message", "retry_safe", "recommended_action"});
}

Json nullable_type_schema(std::string_view type_name) { return Json{{"type", {type_name, "null"}}}; }

// Sets no "additionalProperties", so objects built here accept extra members.
Json engine_object_schema(Json properties, const std::vector<std::string_view>& required) {
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", engine_schema_required(required)}};
}

Json engine_array_schema(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }

// Only these three cancellation values are listed, so a job showing any other text would not match
// the enum.
Json engine_job_properties(bool detail) {
  Json cancellation = Json::array();
  for (Cancellation c : {Cancellation::NotRequested, Cancellation::Requested, Cancellation::Cancelled}) {
    cancellation.push_back(cancellation_text(c));
  }
  // `error` is either null or the error object, through anyOf, because the error schema is an
  // object and cannot take a null type directly.
  Json properties = {
      {"job_id", {{"type", "string"}, {"pattern", "^job-[0-9a-f]{12,32}$"}}},
      {"state", {{"type", "string"}, {"enum", engine_job_state_names()}}},
      {"terminal", engine_schema_of_type("boolean")},
      {"needs_action", engine_schema_of_type("boolean")},
      {"repository", engine_schema_of_type("string")},
      {"issue_number", engine_schema_of_type("integer")},
      {"provider", nullable_type_schema("string")},
      {"attempt_number", engine_schema_of_type("integer")},
      {"handoff_count", engine_schema_of_type("integer")},
      {"cancellation", {{"type", "string"}, {"enum", std::move(cancellation)}}},
      {"created_by", engine_schema_of_type("string")},
      {"created_at_ms", engine_schema_of_type("integer")},
      {"updated_at_ms", engine_schema_of_type("integer")},
      {"evidence", engine_evidence_reference_schema()},
      {"pr", engine_pr_reference_schema()},
      {"error", {{"anyOf", {engine_schema_of_type("null"), engine_error_schema()}}}},
      {"poll_after_ms", nullable_type_schema("integer")},
  };
  // The seven detail members are added only for the full view, giving 24 members against 17.
  if (detail) {
    properties["branch"] = nullable_type_schema("string");
    properties["head_sha"] = nullable_type_schema("string");
    properties["policy_revision"] = nullable_type_schema("string");
    properties["summary"] = nullable_type_schema("string");
    properties["attempts"] = engine_array_schema(engine_attempt_schema());
    properties["handoffs"] = engine_array_schema(engine_handoff_schema());
    properties["checks"] = engine_array_schema(engine_check_schema());
  }
  return properties;
}

// The summary requires only the identity and state members; the others may be left out of a list
// row.
Json engine_job_summary_schema() {
  return engine_object_schema(engine_job_properties(false),
                                   {"job_id", "state", "terminal", "needs_action", "repository", "issue_number"});
}

// Evidence, pr, error and poll_after_ms must be present in the full view even though their schemas
// allow null.
Json engine_job_detail_schema() {
  return engine_object_schema(engine_job_properties(true),
                                   {"job_id", "state", "terminal", "needs_action", "repository", "issue_number",
                                    "attempts", "handoffs", "checks", "evidence", "pr", "error", "poll_after_ms"});
}

// Both members are required, so an answer always says whether a child was started and why.
Json engine_runner_schema() {
  return engine_object_schema(
      {{"started", engine_schema_of_type("boolean")}, {"detail", engine_schema_of_type("string")}},
      {"started", "detail"});
}

}  // namespace qh
