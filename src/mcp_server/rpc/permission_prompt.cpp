/*
 * Builds the broker-mode permission_prompt tool once and answers its calls. Each call forwards a
 * redacted approval request to the desktop application and maps the reply onto allow, which
 * carries the caller's input, or deny, which carries a message. The tool definition lives in a
 * never-destroyed static. run_permission_prompt reads the session's broker run id and chat id, and
 * every call ends with a receipt.
 */
#include "mcp_server/rpc/permission_prompt.h"

#include "base/never_destroyed.h"
#include "mcp_server/desktop/bridge.h"
#include "mcp_server/tools/catalogue.h"

namespace qh {

namespace {

using Json = nlohmann::json;

McpToolDef make_permission_prompt_tool() {
  McpToolDef tool;
  tool.name = "permission_prompt";
  tool.title = "Permission prompt";
  tool.description = "Asks the Quillhart user to allow or deny a tool call. Returns Claude Code's permission result.";
  tool.tool_class = ToolClass::Broker;
  tool.read_only = false;
  tool.destructive = false;
  tool.input_schema = mcp_build_object_schema(
      {{"tool_name", {{"type", "string"}}}, {"input", {{"type", "object"}}}, {"tool_use_id", {{"type", "string"}}}},
      {"tool_name", "input"});
  return tool;
}

}  // namespace

const McpToolDef& permission_prompt_tool() {
  static const NeverDestroyed<McpToolDef> tool(make_permission_prompt_tool());
  return *tool;
}

ToolCallResult run_permission_prompt(const RpcSession& session, const McpToolDef& tool, const Json& arguments) {
  const bool object = arguments.is_object();
  // A missing or non-object arguments value makes input an empty object. The input is kept
  // unredacted so that an allow returns it exactly as given; only the request to the application
  // carries the redacted copy.
  Json input = object && arguments.contains("input") ? arguments["input"] : Json::object();
  Json request{{"input", redacted_json_value(input)},
               {"run_id", session.broker ? Json(*session.broker) : Json(nullptr)},
               {"tool_name", object && arguments.contains("tool_name") && arguments["tool_name"].is_string()
                                 ? arguments["tool_name"]
                                 : Json("tool")},
               {"tool_use_id", object && arguments.contains("tool_use_id") ? arguments["tool_use_id"] : Json(nullptr)}};
  // chat_id is added only when the session has a chat id that is not empty; otherwise the key is
  // left out of the request.
  if (session.chat && !session.chat->empty()) request["chat_id"] = *session.chat;

  Json answer;
  ToolResult reply = session.backend.forward_to_app(kRequestApproval, request);
  if (const auto* error = std::get_if<ControlError>(&reply)) {
    answer = Json{{"behavior", "deny"}, {"message", "Quillhart could not ask the user: " + error->message}};
  } else {
    const Json& value = std::get<Json>(reply);
    // Only an object whose decision equals the string allow counts as allow; any other reply,
    // including one that is not an object, becomes a deny.
    const bool allow = value.is_object() && value.contains("decision") && value["decision"] == "allow";
    if (allow) {
      answer = Json{{"behavior", "allow"}, {"updatedInput", std::move(input)}};
    } else {
      const bool has_reason = value.is_object() && value.contains("reason") && value["reason"].is_string();
      answer = Json{{"behavior", "deny"},
                    {"message", has_reason ? value["reason"] : Json("The Quillhart user denied this tool call")}};
    }
  }
  // The receipt outcome follows the final answer, so a failure to reach the application is
  // recorded as denied.
  const bool allowed = answer["behavior"] == "allow";
  record_tool_receipt(session, tool, arguments, allowed ? "ok" : "denied", nullptr);
  ToolCallResult result;
  result.text = mcp_json_text(answer);
  result.structured = std::move(answer);
  return result;
}

}  // namespace qh
