#pragma once
// permission_prompt, the one tool of broker mode: a headless agent run asks
// the desktop application whether a tool use may go ahead, and gets Claude
// Code's permission result back: allow with the input, or deny with a
// message.

#include <nlohmann/json.hpp>

#include "mcp_server/rpc/session.h"
#include "mcp_server/rpc/tools_call.h"

namespace qh {

// Class broker, no scope, in no catalogue; arguments tool_name and input
// required, tool_use_id.
const McpToolDef& permission_prompt_tool();

// Asks the application (request_approval) and answers allow or deny; a
// failure to ask is a deny naming it. Leaves a receipt ("ok" for allow,
// "denied" for deny).
ToolCallResult run_permission_prompt(const RpcSession& session, const McpToolDef& tool,
                                     const nlohmann::json& arguments);

}  // namespace qh
