#pragma once
// The engine's job tools: create a maintenance job from an issue, read one
// job, a page of jobs or a job's events, cancel and retry a job.

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mcp_server/tools/catalogue.h"

namespace qh {

// maint_run_task, status, get_job, list_jobs, get_job_events, cancel_job,
// retry_job, maint_handoff: the order `tools/list` shows them in.
std::vector<McpToolDef> engine_tool_definitions();

// The arguments of a tool that takes one job: `job_id`, required.
nlohmann::json engine_job_id_input_schema();

// The answer of retry_job and of its older name maint_handoff: the job in
// full, whether it was queued again, the runner, and `deprecated`.
nlohmann::json engine_retry_output_schema();

}  // namespace qh
