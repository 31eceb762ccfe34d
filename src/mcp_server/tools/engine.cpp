/*
 * Defines the eight engine job tools: their argument and answer schemas, and the constant table
 * that becomes their catalogue definitions. Rows hold pointers to the schema builders, so a schema
 * is built only when a builder is invoked. Arguments go through engine_input_schema and answers
 * through engine_output_schema, which take a property object plus required names. Shared pieces
 * such as the job ID, repository and provider-order properties come from engine_schemas.h. Two
 * builders sit outside the anonymous namespace because other tables reuse them.
 */
#include "mcp_server/tools/engine.h"

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "mcp_server/tools/engine_schemas.h"

namespace qh {

namespace {

using Json = nlohmann::json;

// Issue numbers run from 1 to 1000000000. The property has no description, so a caller adds one on
// its own copy, as maint_run_task does.
Json job_tools_issue_property() { return Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 1000000000}}; }

// Example: (100, 20) gives {"default": 20, "maximum": 100, "minimum": 1, "type": "integer"}.
// Nothing checks that the fallback lies within the range.
Json job_tools_limit_property(int maximum, int fallback) {
  return Json{{"type", "integer"}, {"minimum", 1}, {"maximum", maximum}, {"default", fallback}};
}

// --- Argument schemas -------------------------------------------------------

Json maint_run_task_input() {
  // A fresh value on each call, so the description added below reaches only this schema and not
  // list_jobs' issue filter.
  Json issue = job_tools_issue_property();
  issue["description"] = "Open issue number; exactly one of issue or prompt";
  // Only repo is required. The rule "exactly one of issue or prompt" lives in description text
  // alone, so a call with neither or both still matches. label takes 1 to 50 letters, digits,
  // spaces and . _ : / -. The key takes 1 to 128 characters from the same set, without space and
  // slash.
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

// No member is required. With job_id the call asks for one job, and without it for the newest
// jobs, which is why status_output allows both forms.
Json status_input() { return engine_input_schema({{"job_id", engine_job_id_property()}}, {}); }

// Every filter is optional. A cursor must be 1 to 16 digits, a colon, "job-" and 12 to 32
// lowercase hex digits, such as "42:job-0123456789ab". The pattern checks only shape, not that the
// cursor came from an earlier page.
Json list_jobs_input() {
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

// after_seq is capped at 2^53 - 1, the largest integer a double-precision JSON reader keeps exact.
// int64_t makes that bound a 64-bit integer, far past the int range of the other bounds. limit
// runs 1 to 500 with default 100, wider than list_jobs' 1 to 100.
Json get_job_events_input() {
  return engine_input_schema({{"job_id", engine_job_id_property()},
                              {"after_seq",
                               {{"type", "integer"},
                                {"minimum", 0},
                                {"maximum", int64_t{9007199254740991}},  // 2^53 - 1
                                {"default", 0}}},
                              {"limit", job_tools_limit_property(500, 100)}},
                             {"job_id"});
}

Json retry_job_input() {
  return engine_input_schema(
      {{"job_id", engine_job_id_property()}, {"provider_order", engine_provider_order_property()}}, {"job_id"});
}

// Both members are required. to_provider takes a single name from engine_provider_names(), where
// retry_job takes a provider_order list.
Json maint_handoff_input() {
  return engine_input_schema(
      {{"job_id", engine_job_id_property()}, {"to_provider", {{"type", "string"}, {"enum", engine_provider_names()}}}},
      {"job_id", "to_provider"});
}

// --- Answer schemas ---------------------------------------------------------

Json job_tools_jobs_in_list_form() { return engine_array_schema(engine_job_summary_schema()); }

Json maint_run_task_output() {
  return engine_output_schema({{"created", {{"type", "boolean"}}},
                               {"job", engine_job_detail_schema()},
                               {"runner", engine_runner_schema()}},
                              {{"created", "job", "runner"}});
}

// Passes two one-name groups, where the other answers pass a single group holding every required
// name. job and jobs each get their own group, matching the tool's two answers: one job, or the
// newest jobs.
Json status_output() {
  return engine_output_schema({{"job", engine_job_detail_schema()},
                               {"jobs", job_tools_jobs_in_list_form()},
                               {"next_cursor", nullable_type_schema("string")}},
                              {{"job"}, {"jobs"}});
}

Json get_job_output() { return engine_output_schema({{"job", engine_job_detail_schema()}}, {{"job"}}); }

// next_cursor is required although nullable, so the last page carries an explicit null rather than
// omitting the member.
Json list_jobs_output() {
  return engine_output_schema(
      {{"jobs", job_tools_jobs_in_list_form()}, {"next_cursor", nullable_type_schema("string")}},
      {{"jobs", "next_cursor"}});
}

// from and to are nullable and also outside the required names, so an event may send null or leave
// them out. The other five members must be present.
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

Json get_job_events_output() {
  return engine_output_schema({{"job_id", {{"type", "string"}}},
                               {"events", engine_array_schema(job_tools_event_schema())},
                               {"next_after_seq", nullable_type_schema("integer")}},
                              {{"job_id", "events", "next_after_seq"}});
}

Json cancel_job_output() {
  return engine_output_schema({{"job", engine_job_detail_schema()}, {"cancellation", {{"type", "string"}}}},
                              {{"job", "cancellation"}});
}

// --- The table --------------------------------------------------------------

constexpr std::array<McpToolRow, 8> kJobTools = {{
    {"maint_run_task", "Run maintenance task",
     R"txt(Turn one open GitHub issue into a tested draft PR on an enrolled repository the credential is granted. Pass repo and issue (or, for the machine owner only, prompt: text for a new labeled issue). The issue must be open and carry the repository's admission label (maintenance). Returns at once with the job; poll get_job every job.poll_after_ms until job.terminal or job.needs_action is true. Pass idempotency_key to make retries of this call safe: the same key returns the same job, a key reused for another issue is a conflict. Without a key, an active job for the same issue is returned instead of a second one. Example: {"repo":"acme/api","issue":42,"idempotency_key":"chat-7f3:issue-42"})txt",
     21, ToolClass::Execute, false, false, maint_run_task_input, maint_run_task_output},
    {"status", "Job status",
     R"txt(One job (pass job_id) or, without job_id, this credential's 20 newest jobs. Same job shape as get_job; prefer get_job and list_jobs in new clients. Example: {"job_id":"job-0123456789abcdef0123456789abcdef"})txt",
     22, ToolClass::Read, true, false, status_input, status_output},
    {"get_job", "Get job",
     R"txt(A job's state, current provider, attempts, handoffs, checks, evidence digest, draft PR (only once a URL exists) and failure with its recommended action. Terminal states: completed, failed, cancelled, timed_out; needs_action (blocked, waiting_for_provider) means nothing changes until retry_job or cancel_job. Example: {"job_id":"job-0123456789abcdef0123456789abcdef"})txt",
     27, ToolClass::Read, true, false, engine_job_id_input_schema, get_job_output},
    {"list_jobs", "List jobs",
     R"txt(This credential's jobs, newest first, filtered by repo, issue or state. Pages hold up to limit rows; pass next_cursor back as cursor for the next page (null on the last). Start here when the user asks what is running. Example: {"repo":"acme/api","state":"running","limit":10})txt",
     24, ToolClass::Read, true, false, list_jobs_input, list_jobs_output},
    {"get_job_events", "Get job events",
     R"txt(A job's append-only history, oldest first: creation, every state change, cancel requests, retries, notes. Poll with after_seq set to the last seq you saw; next_after_seq is set when the page was full. Example: {"job_id":"job-0123456789abcdef0123456789abcdef","after_seq":12})txt",
     28, ToolClass::Read, true, false, get_job_events_input, get_job_events_output},
    {"cancel_job", "Cancel job",
     R"txt(Cancel a job. An idle job is cancelled at once; a running one stops at its next checkpoint and keeps its evidence (cancellation: requested until then). Cancelling a finished job changes nothing. Example: {"job_id":"job-0123456789abcdef0123456789abcdef"})txt",
     29, ToolClass::Execute, false, true, engine_job_id_input_schema, cancel_job_output},
    {"retry_job", "Retry job",
     R"txt(Queue a failed, timed-out, cancelled, blocked or waiting job again and start its run; a verified fix whose draft PR is missing resumes at opening the PR. A completed job is returned unchanged; a running one is a conflict. provider_order pins the providers for this and later attempts. Example: {"job_id":"job-0123456789abcdef0123456789abcdef","provider_order":["codex"]})txt",
     30, ToolClass::Execute, false, false, retry_job_input, engine_retry_output_schema},
    {"maint_handoff", "Hand off job",
     R"txt(Deprecated alias of retry_job with provider_order [to_provider]: restarts a stopped job on that provider. It never interrupts a running provider (a running job is a conflict) and changes nothing when this engine build cannot pin providers. Example: {"job_id":"job-0123456789abcdef0123456789abcdef","to_provider":"codex"})txt",
     23, ToolClass::Execute, false, false, maint_handoff_input, engine_retry_output_schema},
}};

}  // namespace

// Converts each row in row order. The declared size of 8 must grow with a new row: with fewer
// initializers, the trailing rows are value-initialized with empty names.
std::vector<McpToolDef> engine_tool_definitions() { return mcp_tool_defs_from_rows(kJobTools); }

// Declared in engine.h and used by get_job, cancel_job and the read table's get_evidence, so
// changing it changes the arguments of all three tools.
Json engine_job_id_input_schema() { return engine_input_schema({{"job_id", engine_job_id_property()}}, {"job_id"}); }

// Shared by retry_job and maint_handoff. deprecated is the one optional member; job, requeued and
// runner must always be present.
Json engine_retry_output_schema() {
  return engine_output_schema({{"job", engine_job_detail_schema()},
                               {"requeued", {{"type", "boolean"}}},
                               {"runner", engine_runner_schema()},
                               {"deprecated", {{"type", "string"}}}},
                              {{"job", "requeued", "runner"}});
}

}  // namespace qh
