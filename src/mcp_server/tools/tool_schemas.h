#pragma once
// The argument and answer schemas of the tools. First the pieces several
// engine tools share: the property schemas that several tools take (a job
// id, a repository, a provider order, the tenant assertion), the form of an
// engine tool's argument and answer schemas, the error object of a failed
// call, and the job as the engine tools show it, in full and in lists. Then
// one builder per tool, `tool_input_…` for its arguments and `tool_output_…`
// for its answer, named after the tool or, where tools share one, after
// what they take; the tool table names them in its rows. Each builder
// returns a new value; a piece is the same wherever it occurs because one
// builder makes it.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "adapters/agent_kind.h"

namespace qh {

// --- Pieces the engine tools share ---------------------------------------------

// "job-" and 12 to 32 lower-case hexadecimal digits.
nlohmann::json engine_job_id_property();
// owner/name, each 1 to 100 of letters, digits, "_", "." and "-".
nlohmann::json engine_repo_property();
// 1 to 4 distinct names of `engine_provider_names`.
nlohmann::json engine_provider_order_property();

// The text forms of every job state, in the order of the states.
nlohmann::json engine_job_state_names();

// The names of the agents the maintenance engine can drive, in their order:
// ["claude", "codex"].
std::vector<std::string> engine_provider_names();
// The stored lower-case names of the agents, one per agent, in their order.
std::vector<std::string> agent_kinds_to_names(std::span<const AgentKind> agents);

// An engine tool's argument schema: the given properties plus the optional
// `tenant_id` (replacing a member of that name), the required names in the
// given order, and no other arguments allowed.
nlohmann::json engine_input_schema(nlohmann::json properties, const std::vector<std::string_view>& required);

// An engine tool's answer schema: the success members plus `error` (the
// error object, replacing a member of that name), and "anyOf" of one
// {"required": [...]} per success form, in the given order, then
// {"required": ["error"]}. No top-level "required" and no
// "additionalProperties": an answer may carry further members.
nlohmann::json engine_output_schema(nlohmann::json properties,
                                    const std::vector<std::vector<std::string_view>>& alternatives);

// The error object of a failed call: code, message, retry_safe and
// recommended_action required, correlation_id a string or null.
nlohmann::json engine_error_schema();

// {"type": [type_name, "null"]}.
nlohmann::json nullable_type_schema(std::string_view type_name);
// {"type": "object", "properties": ..., "required": [...]}: an object of an
// answer, which may carry members beyond those listed.
nlohmann::json engine_object_schema(nlohmann::json properties, const std::vector<std::string_view>& required);
// {"type": "array", "items": items}.
nlohmann::json engine_array_schema(nlohmann::json items);

// The members of a job: 17 in list form, 24 with `detail`.
nlohmann::json engine_job_properties(bool detail);
// A job in list form (six members required) and in full.
nlohmann::json engine_job_summary_schema();
nlohmann::json engine_job_detail_schema();

// Whether a `maint run` child was started for a job: started and detail.
nlohmann::json engine_runner_schema();


// --- The desktop tools ----------------------------------------------------------

// `chat_id`, required: chat_status and stop_run.
nlohmann::json tool_input_chat_id();
nlohmann::json tool_input_list_chats();
nlohmann::json tool_input_get_transcript();
nlohmann::json tool_input_send_prompt();
nlohmann::json tool_input_handoff();
nlohmann::json tool_input_approve_permission();
nlohmann::json tool_input_list_automations();
nlohmann::json tool_input_start_automation();
nlohmann::json tool_input_cancel_automation_run();
nlohmann::json tool_input_get_receipts();

// --- The task-assistant tools -----------------------------------------------------

nlohmann::json tool_input_run_task();
nlohmann::json tool_input_task_status();
nlohmann::json tool_input_run_tests();
nlohmann::json tool_input_get_diff();
nlohmann::json tool_input_memory_read();
nlohmann::json tool_input_memory_write();

// --- The engine's job tools -------------------------------------------------------

// `job_id`, required: get_job, cancel_job and get_evidence.
nlohmann::json tool_input_job_id();
nlohmann::json tool_input_maint_run_task();
nlohmann::json tool_input_status();
nlohmann::json tool_input_list_jobs();
nlohmann::json tool_input_get_job_events();
nlohmann::json tool_input_retry_job();
nlohmann::json tool_input_maint_handoff();

nlohmann::json tool_output_maint_run_task();
nlohmann::json tool_output_status();
nlohmann::json tool_output_get_job();
nlohmann::json tool_output_list_jobs();
nlohmann::json tool_output_get_job_events();
nlohmann::json tool_output_cancel_job();
// The answer of retry_job and of its older name maint_handoff: the job in
// full, whether it was queued again, the runner, and `deprecated`.
nlohmann::json tool_output_retry();

// --- The engine's read tools ------------------------------------------------------

nlohmann::json tool_input_list_prs();
nlohmann::json tool_input_list_providers();
nlohmann::json tool_input_get_provider_health();
nlohmann::json tool_input_get_repository_status();

nlohmann::json tool_output_get_evidence();
nlohmann::json tool_output_list_prs();
nlohmann::json tool_output_list_providers();
nlohmann::json tool_output_get_provider_health();
nlohmann::json tool_output_get_repository_status();

}  // namespace qh
