#include "mcp_server/tool_host.h"

#include <fmt/format.h>

namespace qh {

namespace {

ControlError tool_host_not_built(const McpToolDef& tool) {
  return ControlError{ControlErrorCode::Unsupported, fmt::format("{} is not available on this build yet", tool.name)};
}

class UnbuiltToolHost final : public McpToolHost {
 public:
  ToolResult run_engine_tool(const McpToolDef& tool, const nlohmann::json&, const McpPrincipal&) const override {
    return tool_host_not_built(tool);
  }
  ToolResult dot_tools_call(const McpToolDef& tool, const nlohmann::json&) const override {
    return tool_host_not_built(tool);
  }
};

}  // namespace

std::shared_ptr<const McpToolHost> mcp_default_tool_host() {
  static const auto host = std::make_shared<const UnbuiltToolHost>();
  return host;
}

const McpToolDef* mcp_find_tool_by_id(uint8_t id) {
  for (const auto& tool : mcp_build_tool_catalogue()) {
    if (tool.id == id) return &tool;
  }
  return nullptr;
}

}  // namespace qh
