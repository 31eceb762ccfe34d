#include "mcp_server/tool_host.h"

#include "mcp_server/dot_tools/dot_tools.h"
#include "mcp_server/tools/engine_run.h"

namespace qh {

namespace {

// The engine tools run in this process with the default paths (the data
// home of the environment, `gh` on PATH, this executable), and so do the
// task assistant's tools.
class ServerToolHost final : public McpToolHost {
 public:
  ToolResult run_engine_tool(const McpToolDef& tool, const nlohmann::json& arguments,
                             const McpPrincipal& principal) const override {
    EngineResult result = qh::run_engine_tool(tool.id, arguments, principal, EnginePaths{});
    if (auto* error = std::get_if<ControlError>(&result)) return std::move(*error);
    return std::move(std::get<nlohmann::json>(result));
  }
  ToolResult dot_tools_call(const McpToolDef& tool, const nlohmann::json& arguments) const override {
    return qh::dot_tools_call(tool.id, arguments);
  }
};

}  // namespace

std::shared_ptr<const McpToolHost> mcp_default_tool_host() {
  static const auto host = std::make_shared<const ServerToolHost>();
  return host;
}

const McpToolDef* mcp_find_tool_by_id(uint8_t id) {
  for (const auto& tool : mcp_build_tool_catalogue()) {
    if (tool.id == id) return &tool;
  }
  return nullptr;
}

}  // namespace qh
