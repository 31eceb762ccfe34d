#pragma once
// The tool back end of the MCP server: desktop and task-assistant tools
// (ids 0 to 20) go to the companion desktop application over its control
// socket, answered locally while the application is closed; engine tools
// (21 and up) go to the tool host. One connection per call; no state is kept
// between calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp_server/tool_host.h"

namespace qh {

// The control operation of the permission prompt; no tool has this id.
inline constexpr uint8_t kRequestApprovalCallId = 9;
// The first id of the engine tools.
inline constexpr uint8_t kFirstEngineToolId = 21;

inline constexpr std::string_view kDesktopNotRunningMessage =
    "Quillhart is not running. Open the desktop app and try again";

// How long the bridge waits for each reply.
struct DesktopBridgeLimits {
  std::chrono::milliseconds hello{5'000};
  std::chrono::milliseconds call{60'000};
  std::chrono::milliseconds long_call{600'000};  // request_approval, run_task, run_tests, get_diff
};

// The method name of a control operation ("list_projects" … "memory_write");
// empty for an id above 20.
std::string_view desktop_operation_name(uint8_t id);
// Whether a not-running application is replaced by the local answers.
bool desktop_operation_has_fallback(uint8_t id);

struct DesktopBridge {
  std::filesystem::path data_home;
  std::filesystem::path control_socket;  // control.sock in the data home, or `mcp --socket`
  std::filesystem::path control_token;   // control.token in the data home
  std::shared_ptr<const McpToolHost> host = mcp_default_tool_host();
  DesktopBridgeLimits limits;

  // One control operation: hello with the token, one call, the reply. A
  // not-running application (no token, nothing listening, or its own
  // not_running answer) falls back to the local answers for the ids that
  // have them.
  ToolResult forward_to_app(uint8_t id, const nlohmann::json& params) const;
  // One tool call: ids below 21 through forward_to_app, the rest to the host.
  ToolResult route_tool_call(const McpPrincipal& principal, const McpToolDef& tool,
                             const nlohmann::json& arguments) const;
};

// The bridge of a data home: control.sock (or `socket`) and control.token.
DesktopBridge desktop_bridge_for(const std::filesystem::path& data_home,
                                 const std::optional<std::filesystem::path>& socket);

}  // namespace qh
