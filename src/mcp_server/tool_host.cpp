/*
 * Runs tool handlers in this process: the default host and run_engine_tool both pass through
 * run_tool_handler, which answers a tool lacking a handler with an Unsupported error instead of
 * calling a null pointer.
 */
#include "mcp_server/tool_host.h"

#include <fmt/format.h>

#include "base/never_destroyed.h"

namespace qh {

namespace {

class ServerToolHost final : public McpToolHost {
 public:
  ToolResult run_tool(const McpToolDef& tool, const McpToolCall& call) const override {
    return run_tool_handler(tool, call);
  }
};

}  // namespace

ToolResult run_tool_handler(const McpToolDef& tool, const McpToolCall& call) {
  if (tool.run == nullptr) {
    return ControlError{ControlErrorCode::Unsupported, fmt::format("{} is not available on this build yet", tool.name)};
  }
  return tool.run(call);
}

ToolResult run_engine_tool(const McpToolDef& tool, const nlohmann::json& arguments, const McpPrincipal& principal,
                           const EnginePaths& paths) {
  return run_tool_handler(tool, McpToolCall{arguments, principal, paths});
}

std::shared_ptr<const McpToolHost> mcp_default_tool_host() {
  // Built on the first call and never destroyed, so every caller shares one host that outlives
  // static teardown.
  static const NeverDestroyed<std::shared_ptr<const McpToolHost>> host(std::make_shared<const ServerToolHost>());
  return *host;
}

}  // namespace qh
