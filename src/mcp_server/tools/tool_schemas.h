#pragma once
// The argument (`tool_input_…`) and answer (`tool_output_…`) schemas of the
// tools, one builder each, named after the tool or, where tools share one,
// after what they take. The tool table names them in its rows.

#include <nlohmann/json_fwd.hpp>

namespace qh {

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
