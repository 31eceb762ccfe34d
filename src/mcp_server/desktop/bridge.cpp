/*
 * Carries one MCP tool call to where it is answered: engine tools go to the tool host, and other
 * tools go to the desktop application over a Unix control socket. When the application is not
 * running and the tool has a handler, the call is answered locally instead. Each forwarded call
 * reads the token file, connects, sends a hello with the token under the hello limit, then one
 * call under the call or long-call limit. Signs that the application is absent become not_running,
 * which is the one error route_tool_call answers by falling back locally. A reply that runs past
 * its limit becomes a timeout, and other local failures become internal errors.
 */
#include "mcp_server/desktop/bridge.h"

#include <unistd.h>

#include "core/files.h"
#include "core/text.h"
#include "core/unix_socket.h"
#include "daemon/protocol/frame.h"
#include "logging/log_macros.h"
#include "mcp_server/desktop/control_protocol.h"

namespace qh {

namespace {

// The error route_tool_call takes as the signal to answer locally.
ControlError bridge_not_running() {
  return ControlError{ControlErrorCode::NotRunning, std::string(kDesktopNotRunningMessage)};
}

ControlError bridge_internal(const AppError& error) { return ControlError{ControlErrorCode::Internal, error.to_string()}; }

// The token file's text, trimmed; nothing when it cannot be read as UTF-8.
std::optional<std::string> bridge_read_token(const std::filesystem::path& path) {
  // The read is capped, so an oversized file fails to read and is treated as a missing token.
  constexpr size_t kTokenFileLimit = 64 * 1024;
  auto text = read_file_limited(path, kTokenFileLimit, FinalLink::Follow);
  if (!text.ok()) {
    QH_LOG_DEBUG("desktop control token {} not read: {}", display_path(path), text.error().to_string());
    return std::nullopt;
  }
  // A token that is not valid UTF-8 is treated as absent, so the call reports not_running and
  // never sends it.
  if (!is_valid_utf8(*text)) {
    QH_LOG_DEBUG("desktop control token {} is not UTF-8", display_path(path));
    return std::nullopt;
  }
  // Trimmed so that a trailing newline in the file is not sent as part of the token.
  return std::string(trim(*text));
}

// Connect, hello, one call, close: the outcome of one forwarded operation.
ToolResult bridge_exchange(const DesktopBridge& bridge, DesktopOperation op, const nlohmann::json& params) {
  // The token is read before connecting; without one the socket is never touched.
  const auto token = bridge_read_token(bridge.control_token);
  if (!token) return bridge_not_running();
  // The hello limit bounds both the connect and, through the receive limit below, the wait for the
  // hello reply.
  auto connected = unix_stream_connect_within(bridge.control_socket, bridge.limits.hello);
  if (!connected.ok()) {
    QH_LOG_DEBUG("desktop control socket {} not reached: {}", display_path(bridge.control_socket),
                 connected.error().to_string());
    return bridge_not_running();
  }
  const UniqueFd fd = std::move(connected).value();
  // The limit is set on the socket itself and later raised or lowered for the call.
  if (auto limited = socket_set_receive_limit(fd.get(), bridge.limits.hello); !limited.ok()) {
    return bridge_internal(limited.error());
  }
  FrameReader reader(fd.get());
  ControlReply hello = control_exchange(fd.get(), reader, control_hello_json(*token));
  if (auto* error = std::get_if<ControlError>(&hello)) return *error;
  const auto& hello_reply = std::get<ControlResponse>(hello);
  // A Result in reply to hello is a protocol mismatch. An Error reply, such as the application's
  // own not_running answer, is passed on unchanged.
  if (hello_reply.kind == ControlResponse::Kind::Result) {
    return ControlError{ControlErrorCode::Internal, "unexpected hello reply"};
  }
  if (hello_reply.kind == ControlResponse::Kind::Error) return hello_reply.error;

  // For example, request_approval waits up to 600 seconds by default, while an ordinary call waits
  // 60.
  const auto limit = op.long_call ? bridge.limits.long_call : bridge.limits.call;
  if (auto limited = socket_set_receive_limit(fd.get(), limit); !limited.ok()) return bridge_internal(limited.error());
  bool timed_out = false;
  // The call always carries id 1; it is the only call made on this connection.
  ControlReply call = control_exchange(fd.get(), reader, control_call_json(1, op.method, params), &timed_out);
  if (auto* error = std::get_if<ControlError>(&call)) {
    // Only a failure flagged as timed out is renamed: a run_tests call past its limit reports
    // "run_tests timed out".
    if (timed_out) return ControlError{ControlErrorCode::Timeout, std::string(op.method) + " timed out"};
    return *error;
  }
  auto& reply = std::get<ControlResponse>(call);
  if (reply.kind == ControlResponse::Kind::Error) return reply.error;
  // A result must answer id 1; any other kind or id falls through to the mismatch error.
  if (reply.kind == ControlResponse::Kind::Result && reply.id == 1) return std::move(reply.result);
  return ControlError{ControlErrorCode::Internal, "control reply did not match the call"};
}

}  // namespace

ToolResult DesktopBridge::forward_to_app(DesktopOperation operation, const nlohmann::json& params) const {
  return bridge_exchange(*this, operation, params);
}

ToolResult DesktopBridge::route_tool_call(const McpPrincipal& principal, const McpToolDef& tool,
                                          const nlohmann::json& arguments) const {
  // Engine tools never reach the application; the data home is the only path set in the call.
  if (tool.back_end == ToolBackEnd::Engine) {
    EnginePaths paths;
    paths.data_home = data_home;
    return host->run_tool(tool, McpToolCall{arguments, principal, paths});
  }
  ToolResult outcome = forward_to_app(DesktopOperation{tool.name, tool.long_call}, arguments);
  // Falls back only on not_running and only when the tool has a handler. Timeouts and other errors
  // from a running application are returned unchanged.
  if (const auto* error = std::get_if<ControlError>(&outcome);
      error && error->code == ControlErrorCode::NotRunning && tool.run != nullptr) {
    QH_LOG_DEBUG("desktop application not running ({}); answering {} locally", error->message, tool.name);
    return answer_locally(principal, tool, arguments);
  }
  return outcome;
}

ToolResult DesktopBridge::answer_locally(const McpPrincipal& principal, const McpToolDef& tool,
                                         const nlohmann::json& arguments) const {
  // A tool without a handler answers not_running here too, for callers other than route_tool_call.
  if (tool.run == nullptr) return bridge_not_running();
  EnginePaths paths;
  paths.data_home = data_home;
  const McpToolCall call{arguments, principal, paths};
  // Task-assistant tools go through the host even when answered locally; desktop tools call their
  // handler directly.
  if (tool.back_end == ToolBackEnd::Assistant) return host->run_tool(tool, call);
  return tool.run(call);
}

DesktopBridge desktop_bridge_for(const std::filesystem::path& data_home,
                                 const std::optional<std::filesystem::path>& socket) {
  DesktopBridge bridge;
  bridge.data_home = data_home;
  // An explicit socket replaces control.sock, but the token is still read from the data home.
  bridge.control_socket = socket ? *socket : data_home / "control.sock";
  bridge.control_token = data_home / "control.token";
  return bridge;
}

}  // namespace qh
