#pragma once
// The tool back end of the MCP server: desktop and task-assistant tools go
// to the companion desktop application over its control socket, answered
// locally while the application is closed; engine tools go to the tool
// host. One connection per call; no state is kept between calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp_server/tool_host.h"

namespace qh {

// One call the desktop application answers: its method and whether it may
// take the long limit. A tool's operation is its name.
struct DesktopOperation {
  std::string_view method;
  bool long_call = false;
};

// The permission prompt's question; no tool has this name.
inline constexpr DesktopOperation kRequestApproval{"request_approval", true};

inline constexpr std::string_view kDesktopNotRunningMessage =
    "Quillhart is not running. Open the desktop app and try again";

// How long the bridge waits for each reply.
struct DesktopBridgeLimits {
  std::chrono::milliseconds hello{5'000};
  std::chrono::milliseconds call{60'000};
  std::chrono::milliseconds long_call{600'000};  // request_approval, run_task, run_tests, get_diff
};

struct DesktopBridge {
  std::filesystem::path data_home;
  std::filesystem::path control_socket;  // control.sock in the data home, or `mcp --socket`
  std::filesystem::path control_token;   // control.token in the data home
  std::shared_ptr<const McpToolHost> host = mcp_default_tool_host();
  DesktopBridgeLimits limits;

  // One control operation: hello with the token, one call, the reply. An
  // application that is not running (no token, nothing listening, or its own
  // not_running answer) is not_running.
  ToolResult forward_to_app(DesktopOperation operation, const nlohmann::json& params) const;
  // One tool call as its row says: engine tools to the host; the others
  // through forward_to_app and, while the application is not running, to
  // `answer_locally` when the tool has a handler.
  ToolResult route_tool_call(const McpPrincipal& principal, const McpToolDef& tool,
                             const nlohmann::json& arguments) const;
  // The tool's answer without the application, with this bridge's data
  // home: the handler through the host for a task-assistant tool, the
  // handler itself for a desktop tool, not_running without one.
  ToolResult answer_locally(const McpPrincipal& principal, const McpToolDef& tool,
                            const nlohmann::json& arguments) const;
};

// The bridge of a data home: control.sock (or `socket`) and control.token.
DesktopBridge desktop_bridge_for(const std::filesystem::path& data_home,
                                 const std::optional<std::filesystem::path>& socket);

}  // namespace qh
