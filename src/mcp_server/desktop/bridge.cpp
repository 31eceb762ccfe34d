#include "mcp_server/desktop/bridge.h"

#include <unistd.h>

#include <array>

#include "core/files.h"
#include "core/text.h"
#include "core/unix_socket.h"
#include "daemon/protocol/frame.h"
#include "logging/log_macros.h"
#include "mcp_server/desktop/control_protocol.h"
#include "mcp_server/desktop/fallback.h"

namespace qh {

namespace {

struct DesktopOperation {
  std::string_view method;
  bool long_limit;
  bool fallback;
};

// Indexed by the control id.
constexpr std::array<DesktopOperation, 21> kDesktopOperations = {{
    {"list_projects", false, true},
    {"list_chats", false, true},
    {"chat_status", false, true},
    {"get_transcript", false, true},
    {"send_prompt", false, false},
    {"stop_run", false, false},
    {"handoff", false, false},
    {"list_pending_approvals", false, false},
    {"approve_permission", false, false},
    {"request_approval", true, false},
    {"list_automations", false, true},
    {"start_automation", false, true},
    {"cancel_automation_run", false, true},
    {"get_receipts", false, true},
    {"notify_test", false, false},
    {"run_task", true, true},
    {"task_status", false, true},
    {"run_tests", true, true},
    {"get_diff", true, true},
    {"memory_read", false, true},
    {"memory_write", false, true},
}};

ControlError bridge_not_running() {
  return ControlError{ControlErrorCode::NotRunning, std::string(kDesktopNotRunningMessage)};
}

ControlError bridge_internal(const AppError& error) { return ControlError{ControlErrorCode::Internal, error.to_string()}; }

// The token file's text, trimmed; nothing when it cannot be read as UTF-8.
std::optional<std::string> bridge_read_token(const std::filesystem::path& path) {
  constexpr size_t kTokenFileLimit = 64 * 1024;
  auto text = read_file_limited(path, kTokenFileLimit, FinalLink::Follow);
  if (!text.ok()) {
    QH_LOG_DEBUG("desktop control token {} not read: {}", display_path(path), text.error().to_string());
    return std::nullopt;
  }
  if (!is_valid_utf8(*text)) {
    QH_LOG_DEBUG("desktop control token {} is not UTF-8", display_path(path));
    return std::nullopt;
  }
  return std::string(trim(*text));
}

// Connect, hello, one call, close: the outcome of one forwarded operation.
ToolResult bridge_exchange(const DesktopBridge& bridge, uint8_t id, const nlohmann::json& params) {
  const DesktopOperation& op = kDesktopOperations[id];
  const auto token = bridge_read_token(bridge.control_token);
  if (!token) return bridge_not_running();
  auto connected = unix_stream_connect_within(bridge.control_socket, bridge.limits.hello);
  if (!connected.ok()) {
    QH_LOG_DEBUG("desktop control socket {} not reached: {}", display_path(bridge.control_socket),
                 connected.error().to_string());
    return bridge_not_running();
  }
  const UniqueFd fd = std::move(connected).value();
  if (auto limited = socket_set_receive_limit(fd.get(), bridge.limits.hello); !limited.ok()) {
    return bridge_internal(limited.error());
  }
  FrameReader reader(fd.get());
  ControlReply hello = control_exchange(fd.get(), reader, control_hello_json(*token));
  if (auto* error = std::get_if<ControlError>(&hello)) return *error;
  const auto& hello_reply = std::get<ControlResponse>(hello);
  if (hello_reply.kind == ControlResponse::Kind::Result) {
    return ControlError{ControlErrorCode::Internal, "unexpected hello reply"};
  }
  if (hello_reply.kind == ControlResponse::Kind::Error) return hello_reply.error;

  const auto limit = op.long_limit ? bridge.limits.long_call : bridge.limits.call;
  if (auto limited = socket_set_receive_limit(fd.get(), limit); !limited.ok()) return bridge_internal(limited.error());
  bool timed_out = false;
  ControlReply call = control_exchange(fd.get(), reader, control_call_json(1, op.method, params), &timed_out);
  if (auto* error = std::get_if<ControlError>(&call)) {
    if (timed_out) return ControlError{ControlErrorCode::Timeout, std::string(op.method) + " timed out"};
    return *error;
  }
  auto& reply = std::get<ControlResponse>(call);
  if (reply.kind == ControlResponse::Kind::Error) return reply.error;
  if (reply.kind == ControlResponse::Kind::Result && reply.id == 1) return std::move(reply.result);
  return ControlError{ControlErrorCode::Internal, "control reply did not match the call"};
}

}  // namespace

std::string_view desktop_operation_name(uint8_t id) {
  return id < kDesktopOperations.size() ? kDesktopOperations[id].method : std::string_view();
}

bool desktop_operation_has_fallback(uint8_t id) {
  return id < kDesktopOperations.size() && kDesktopOperations[id].fallback;
}

ToolResult DesktopBridge::forward_to_app(uint8_t id, const nlohmann::json& params) const {
  if (id >= kDesktopOperations.size()) {
    return ControlError{ControlErrorCode::Internal, "no desktop operation " + std::to_string(id)};
  }
  ToolResult outcome = bridge_exchange(*this, id, params);
  if (const auto* error = std::get_if<ControlError>(&outcome);
      error && error->code == ControlErrorCode::NotRunning && desktop_operation_has_fallback(id)) {
    QH_LOG_DEBUG("desktop application not running ({}); answering {} locally", error->message,
                 desktop_operation_name(id));
    return fallback_tool_call(*this, id, params);
  }
  return outcome;
}

ToolResult DesktopBridge::route_tool_call(const McpPrincipal& principal, const McpToolDef& tool,
                                          const nlohmann::json& arguments) const {
  if (tool.id < kFirstEngineToolId) return forward_to_app(tool.id, arguments);
  return host->run_engine_tool(tool, arguments, principal);
}

DesktopBridge desktop_bridge_for(const std::filesystem::path& data_home,
                                 const std::optional<std::filesystem::path>& socket) {
  DesktopBridge bridge;
  bridge.data_home = data_home;
  bridge.control_socket = socket ? *socket : data_home / "control.sock";
  bridge.control_token = data_home / "control.token";
  return bridge;
}

}  // namespace qh
