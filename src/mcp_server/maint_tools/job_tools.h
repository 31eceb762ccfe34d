#pragma once
// The engine tools over one job, each a handler of the tool table: status,
// get_job, get_job_events, cancel_job, maint_handoff and get_evidence. Each
// acts for the caller's tenant only and never waits for the work; another
// tenant's job answers exactly like one that does not exist.

#include "mcp_server/maint_tools/context.h"
#include "mcp_server/tool_host.h"

namespace qh {

// One job with `job_id`, else the caller's 20 newest jobs.
EngineResult engine_status(const McpToolCall& call);
EngineResult engine_get_job(const McpToolCall& call);
EngineResult engine_get_job_events(const McpToolCall& call);
EngineResult engine_cancel_job(const McpToolCall& call);
// retry_job with provider_order [to_provider], marked `deprecated`.
EngineResult engine_maint_handoff(const McpToolCall& call);
EngineResult engine_get_evidence(const McpToolCall& call);

}  // namespace qh
