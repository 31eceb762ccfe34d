/*
 * Builds the argument and answer schemas of the engine's job tools from the shared pieces in
 * `tool_schemas.h`. Each `tool_input_` builder lists a tool's arguments and required names and
 * goes through `engine_input_schema`, which adds the tenant assertion. Each `tool_output_` builder
 * lists the success members and the success forms and goes through `engine_output_schema`, which
 * adds the error form.
 */
#include "mcp_server/tools/tool_schemas.h"

#include <cstdint>

#include <nlohmann/json.hpp>


namespace qh {

namespace {

using Json = nlohmann::json;

// An issue number from 1 to 1000000000.
Json job_tools_issue_property() { return Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 1000000000}}; }

// Each tool gives its own cap and default; list_jobs uses 100 and 20, get_job_events 500 and 100.
Json job_tools_limit_property(int maximum, int fallback) {
  return Json{{"type", "integer"}, {"minimum", 1}, {"maximum", maximum}, {"default", fallback}};
}

Json job_tools_jobs_in_list_form() { return engine_array_schema(engine_job_summary_schema()); }

Json job_tools_event_schema() {
  return engine_object_schema({{"seq", {{"type", "integer"}}},
                               {"at_ms", {{"type", "integer"}}},
                               {"kind", {{"type", "string"}}},
                               {"from", nullable_type_schema("string")},
                               {"to", nullable_type_schema("string")},
                               {"actor", {{"type", "string"}}},
                               {"detail", {{"type", "string"}}}},
                              {"seq", "at_ms", "kind", "actor", "detail"});
}

}  // namespace

// Only `repo` is required; the rule of exactly one of issue or prompt is stated in the description
// and not by the schema.
Json tool_input_maint_run_task() {
  Json issue = job_tools_issue_property();
  issue["description"] = "Open issue number; exactly one of issue or prompt";
  return engine_input_schema(
      {{"repo", engine_repo_property()},
       {"issue", std::move(issue)},
       {"prompt",
        {{"type", "string"},
         {"minLength", 1},
         {"maxLength", 8000},
         {"description", "Owner only: text for a new issue labeled for the engine"}}},
       {"label",
        {{"type", "string"},
         {"pattern", "^[A-Za-z0-9 ._:/-]{1,50}$"},
         {"description", "Admission label; must be the repository's (maintenance)"}}},
       {"idempotency_key",
        {{"type", "string"},
         {"pattern", "^[A-Za-z0-9._:-]{1,128}$"},
         {"description", "Client-chosen key, 1-128 of A-Z a-z 0-9 . _ : -"}}},
       {"provider_order", engine_provider_order_property()}},
      {"repo"});
}

// `job_id` is optional here because status without it lists jobs instead of showing one.
Json tool_input_status() { return engine_input_schema({{"job_id", engine_job_id_property()}}, {}); }

// A cursor is a number of up to 16 digits, a colon, then a job id, matching `next_cursor` from the
// previous page.
Json tool_input_list_jobs() {
  return engine_input_schema(
      {{"repo", engine_repo_property()},
       {"issue", job_tools_issue_property()},
       {"state", {{"type", "string"}, {"enum", engine_job_state_names()}}},
       {"limit", job_tools_limit_property(100, 20)},
       {"cursor",
        {{"type", "string"},
         {"pattern", "^[0-9]{1,16}:job-[0-9a-f]{12,32}$"},
         {"description", "next_cursor from the previous page"}}}},
      {});
}

// `after_seq` defaults to 0 and `limit` to 100, capped at 500.
Json tool_input_get_job_events() {
  return engine_input_schema({{"job_id", engine_job_id_property()},
                              {"after_seq",
                               {{"type", "integer"},
                                {"minimum", 0},
                                {"maximum", int64_t{9007199254740991}},  // 2^53 - 1
                                {"default", 0}}},
                              {"limit", job_tools_limit_property(500, 100)}},
                             {"job_id"});
}

Json tool_input_retry_job() {
  return engine_input_schema(
      {{"job_id", engine_job_id_property()}, {"provider_order", engine_provider_order_property()}}, {"job_id"});
}

Json tool_input_maint_handoff() {
  return engine_input_schema(
      {{"job_id", engine_job_id_property()}, {"to_provider", {{"type", "string"}, {"enum", engine_provider_names()}}}},
      {"job_id", "to_provider"});
}

// A single success form, which needs all three members.
Json tool_output_maint_run_task() {
  return engine_output_schema({{"created", {{"type", "boolean"}}},
                               {"job", engine_job_detail_schema()},
                               {"runner", engine_runner_schema()}},
                              {{"created", "job", "runner"}});
}

// Two success forms: one job when `job_id` was given, or a page of jobs when it was not.
Json tool_output_status() {
  return engine_output_schema({{"job", engine_job_detail_schema()},
                               {"jobs", job_tools_jobs_in_list_form()},
                               {"next_cursor", nullable_type_schema("string")}},
                              {{"job"}, {"jobs"}});
}

Json tool_output_get_job() { return engine_output_schema({{"job", engine_job_detail_schema()}}, {{"job"}}); }

// `next_cursor` is required but may be null, so clients can tell whether another page follows.
Json tool_output_list_jobs() {
  return engine_output_schema(
      {{"jobs", job_tools_jobs_in_list_form()}, {"next_cursor", nullable_type_schema("string")}},
      {{"jobs", "next_cursor"}});
}

// `next_after_seq` is required but may be null, which marks a page that came back shorter than its
// limit.
Json tool_output_get_job_events() {
  return engine_output_schema({{"job_id", {{"type", "string"}}},
                               {"events", engine_array_schema(job_tools_event_schema())},
                               {"next_after_seq", nullable_type_schema("integer")}},
                              {{"job_id", "events", "next_after_seq"}});
}

// The answer carries the job after the cancel and, separately, its cancellation text.
Json tool_output_cancel_job() {
  return engine_output_schema({{"job", engine_job_detail_schema()}, {"cancellation", {{"type", "string"}}}},
                              {{"job", "cancellation"}});
}

// One schema for every tool that takes only a required job id.
Json tool_input_job_id() { return engine_input_schema({{"job_id", engine_job_id_property()}}, {"job_id"}); }

// `deprecated` is listed but not required; only the maint_handoff path sets it.
Json tool_output_retry() {
  return engine_output_schema({{"job", engine_job_detail_schema()},
                               {"requeued", {{"type", "boolean"}}},
                               {"runner", engine_runner_schema()},
                               {"deprecated", {{"type", "string"}}}},
                              {{"job", "requeued", "runner"}});
}

}  // namespace qh
