/*
 * Builds the argument and answer schemas of the engine's read tools: open pull requests,
 * providers, provider health, repository status and a job's evidence. They use the same shared
 * wrappers as the job tools, so each input also takes the tenant assertion and each answer also
 * allows the error form. Evidence and health are typed only as objects, leaving their contents
 * unconstrained.
 */
#include "mcp_server/tools/tool_schemas.h"

#include <nlohmann/json.hpp>

#include "adapters/agent_kind.h"

namespace qh {

namespace {

using Json = nlohmann::json;

// An object with no listed members, so any object matches.
Json read_tools_object_schema() { return Json{{"type", "object"}}; }

// Title and draft may be left out; the rest are required.
Json read_tools_pr_schema() {
  return engine_object_schema({{"repository", {{"type", "string"}}},
                               {"number", {{"type", "integer"}}},
                               {"title", {{"type", "string"}}},
                               {"url", {{"type", "string"}}},
                               {"branch", {{"type", "string"}}},
                               {"draft", {{"type", "boolean"}}}},
                              {"repository", "number", "url", "branch"});
}

// `authenticated` may be null where it is not known; `version` likewise.
Json read_tools_provider_schema() {
  return engine_object_schema({{"provider", {{"type", "string"}}},
                               {"installed", {{"type", "boolean"}}},
                               {"authenticated", nullable_type_schema("boolean")},
                               {"engine_driver", {{"type", "boolean"}}},
                               {"engine_ready", {{"type", "boolean"}}},
                               {"version", nullable_type_schema("string")}},
                              {"provider", "installed", "engine_driver", "engine_ready"});
}

}  // namespace

// Both arguments are optional; `limit` runs from 1 to 100 with 20 as the default.
Json tool_input_list_prs() {
  return engine_input_schema(
      {{"repo", engine_repo_property()},
       {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"default", 20}}}},
      {});
}

// No arguments of its own, only the optional tenant assertion.
Json tool_input_list_providers() { return engine_input_schema(Json::object(), {}); }

// The enum comes from every agent in `kAllAgents`, not only those the engine can drive; `probe`
// defaults to false.
Json tool_input_get_provider_health() {
  return engine_input_schema({{"provider", {{"type", "string"}, {"enum", agent_kinds_to_names(kAllAgents)}}},
                              {"probe", {{"type", "boolean"}, {"default", false}}}},
                             {"provider"});
}

Json tool_input_get_repository_status() { return engine_input_schema({{"repo", engine_repo_property()}}, {"repo"}); }

// `note` is listed but not required for a successful answer.
Json tool_output_get_evidence() {
  return engine_output_schema({{"job_id", {{"type", "string"}}},
                               {"evidence", read_tools_object_schema()},
                               {"note", {{"type", "string"}}}},
                              {{"job_id", "evidence"}});
}

// Per-item errors are optional objects; only `prs` makes a successful answer.
Json tool_output_list_prs() {
  return engine_output_schema({{"prs", engine_array_schema(read_tools_pr_schema())},
                               {"errors", engine_array_schema(read_tools_object_schema())}},
                              {{"prs"}});
}

Json tool_output_list_providers() {
  return engine_output_schema({{"providers", engine_array_schema(read_tools_provider_schema())},
                               {"engine_ready", engine_array_schema({{"type", "string"}})}},
                              {{"providers", "engine_ready"}});
}

Json tool_output_get_provider_health() {
  return engine_output_schema({{"provider", {{"type", "string"}}}, {"health", read_tools_object_schema()}},
                              {{"provider", "health"}});
}

// `last_outcome` is either null or a job in list form; `policy_revision`, the open pull request
// count and `github_error` may be null and are not required.
Json tool_output_get_repository_status() {
  return engine_output_schema(
      {{"repository", {{"type", "string"}}},
       {"enrolled", {{"type", "boolean"}}},
       {"policy_revision", nullable_type_schema("string")},
       {"label", {{"type", "string"}}},
       {"providers", engine_array_schema({{"type", "string"}})},
       {"active_jobs", {{"type", "integer"}}},
       {"last_outcome", {{"anyOf", {{{"type", "null"}}, engine_job_summary_schema()}}}},
       {"open_quillhart_prs", nullable_type_schema("integer")},
       {"github_error", nullable_type_schema("string")}},
      {{"repository", "enrolled", "label", "providers", "active_jobs"}});
}

}  // namespace qh
