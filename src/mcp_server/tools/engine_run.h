#pragma once
// The one entry of the engine tools (ids 21 to 33): the dispatch over the
// tool id and the job tools status, get_job, list_jobs, get_job_events,
// cancel_job, retry_job and maint_handoff.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "mcp_server/maint_tools/context.h"
#include "mcp_server/principal.h"

namespace qh {

// Acts for the caller's tenant only and never waits for the work; another
// tenant's job answers exactly like one that does not exist.
EngineResult run_engine_tool(uint8_t tool_id, const nlohmann::json& args, const McpPrincipal& principal,
                             const EnginePaths& paths);

}  // namespace qh
