#pragma once
// JSON-RPC dispatch of the MCP server: the envelope, the protocol-version
// hint, routing to the methods, and the three read-only methods
// (initialize, server/discover, tools/list). Objects are written with their
// keys in ascending byte order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp_server/rpc/session.h"
#include "mcp_server/tools/catalogue.h"

namespace qh {

// The revision recognised in the protocol-version hint.
inline constexpr std::string_view kMcpNewProtocol = "2026-07-28";

// The answer to one message, or nothing (a notification, or a message that
// is not a request).
std::optional<nlohmann::json> dispatch_rpc_method(RpcSession& session, const nlohmann::json& message);
// The same answer as JSON text, as `mcp_json_text` writes it; tools/list's
// result is written once per process and reused.
std::optional<std::string> dispatch_rpc_method_text(RpcSession& session, const nlohmann::json& message);

nlohmann::json rpc_result_response(const nlohmann::json& id, nlohmann::json result);
nlohmann::json rpc_error_response(const nlohmann::json& id, int64_t code, std::string message,
                                  std::optional<nlohmann::json> data = std::nullopt);
// With `new_protocol` and an object: resultType "complete" and the server
// info under _meta added.
nlohmann::json rpc_result_meta_wrap(nlohmann::json result, bool new_protocol);

// 0 engine tool, 1 desktop (or task-assistant) tool, 2 the permission prompt.
enum class ToolKind : uint8_t { Engine = 0, Desktop = 1, Prompt = 2 };
ToolKind tool_kind(const McpToolDef& tool);

nlohmann::json rpc_initialize(RpcSession& session, const nlohmann::json& id, const nlohmann::json& params);
nlohmann::json rpc_server_discover(bool hide_desktop);
nlohmann::json rpc_tools_list(const RpcSession& session);

// The instructions text initialize and server/discover give.
std::string_view mcp_instructions(bool hide_desktop);

}  // namespace qh
