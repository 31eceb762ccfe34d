#pragma once
// What a tool call answers, and the tools the server does not run itself:
// the engine's maintenance tools and the task assistant's tools. The
// server's session holds one host; tests give it one of their own.

#include <cstdint>
#include <memory>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/control_error.h"
#include "mcp_server/principal.h"
#include "mcp_server/tools/catalogue.h"

namespace qh {

// The answer of a tool (its structured result) or its error.
using ToolResult = std::variant<nlohmann::json, ControlError>;

inline bool tool_result_ok(const ToolResult& r) { return r.index() == 0; }

class McpToolHost {
 public:
  virtual ~McpToolHost() = default;
  // An engine tool (ids 21 and up) for the caller.
  virtual ToolResult run_engine_tool(const McpToolDef& tool, const nlohmann::json& arguments,
                                     const McpPrincipal& principal) const = 0;
  // A task-assistant tool (ids 15 to 20).
  virtual ToolResult dot_tools_call(const McpToolDef& tool, const nlohmann::json& arguments) const = 0;
};

// The host of this build: the engine tools and the task assistant's tools
// run in this process.
std::shared_ptr<const McpToolHost> mcp_default_tool_host();

// The catalogue tool with this dispatch id, or nullptr.
const McpToolDef* mcp_find_tool_by_id(uint8_t id);

}  // namespace qh
