#pragma once
// tools/call: find the tool, decide whether this caller may run it with these
// arguments (visibility, broker class, scopes, tenant and path arguments,
// schema, grants, owners, in that order; the first refusal ends the call),
// run it through the session's back end, shape the outcome, and leave a
// connector receipt for every refused call and every call of a tool that
// changes something.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/control_error.h"
#include "mcp_server/rpc/session.h"

namespace qh {

struct ToolCallResult {
  std::string text;
  nlohmann::json structured;
  bool is_error = false;
};

// {"content":[{"text":…,"type":"text"}],"isError":…,"structuredContent":…}
nlohmann::json tool_call_result_json(const ToolCallResult& result);

// The whole response of a tools/call request.
nlohmann::json rpc_tools_call(RpcSession& session, const nlohmann::json& id, const nlohmann::json& params,
                              bool new_protocol);

// The shaped result, or the refusal text of a tool that cannot be called
// ("Unknown tool: {}"), which becomes JSON-RPC error -32602.
std::variant<ToolCallResult, std::string> execute_tool_call(RpcSession& session, std::string_view name,
                                                            nlohmann::json arguments);

// The permission prompt alone in broker mode, else the catalogue; exact name.
const McpToolDef* find_tool_by_name(std::string_view name, bool broker);

// Removes a member from an object and hands back its value.
std::optional<nlohmann::json> json_object_take(nlohmann::json& object, std::string_view key);

// Appends one receipt for the call; a failure is reported on standard error
// and the call goes on.
void record_tool_receipt(const RpcSession& session, const McpToolDef& tool, const nlohmann::json& arguments,
                         std::string_view outcome, const nlohmann::json* result);

// The value written compactly, secrets redacted, read back (a string when
// the redacted text is no longer JSON).
nlohmann::json redacted_json_value(const nlohmann::json& value);

ToolCallResult shape_tool_error(const ControlError& error, const RpcSession& session);
ToolCallResult shape_tool_result(const McpToolDef& tool, const nlohmann::json& result);

// Whether calls of the tool leave a receipt on success and on failure: those
// of every tool that changes something (not read-only).
bool tool_is_recorded(const McpToolDef& tool);

// Compact JSON text of a value (the program's writer).
std::string mcp_json_text(const nlohmann::json& value);

}  // namespace qh
