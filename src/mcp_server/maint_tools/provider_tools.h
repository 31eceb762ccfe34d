#pragma once
// The agents an MCP caller may use and their readiness: list_providers and
// get_provider_health.

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "adapters/agent_kind.h"
#include "mcp_server/auth/grants.h"
#include "mcp_server/maint_tools/context.h"
#include "mcp_server/principal.h"

namespace qh {

// The agents, in their canonical order, whose lower-case name is the target
// of at least one grant (exactly, case-sensitive).
std::vector<AgentKind> granted_agent_kinds(const std::vector<GrantRow>& grants);

EngineResult engine_list_providers(const McpToolCall& call);
EngineResult engine_provider_health(const McpToolCall& call);

}  // namespace qh
