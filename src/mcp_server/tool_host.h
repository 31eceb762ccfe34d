#pragma once
// What an MCP tool is and how a call of it runs: its definition (one row of
// the tool table, schemas built), what its handler is given and answers,
// and the host that runs the handlers of the tools the server runs itself
// rather than the desktop application. The server's session holds one
// host; tests give it one of their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/control_error.h"
#include "mcp_server/auth/scopes.h"
#include "mcp_server/auth/tool_class.h"
#include "mcp_server/maint_tools/engine_paths.h"
#include "mcp_server/principal.h"

namespace qh {

// The answer of a tool (its structured result) or its error.
using ToolResult = std::variant<nlohmann::json, ControlError>;

inline bool tool_result_ok(const ToolResult& r) { return r.index() == 0; }

// What a handler is given: the arguments as the caller sent them (tenant
// assertions taken out), the caller, and where the data home and programs
// are.
struct McpToolCall {
  const nlohmann::json& arguments;
  const McpPrincipal& principal;
  const EnginePaths& paths;
};

using McpToolHandler = ToolResult (*)(const McpToolCall& call);
// The text of a successful answer beside its structured form.
using McpToolText = std::string (*)(const nlohmann::json& structured);

// Who answers a call of the tool.
enum class ToolBackEnd : uint8_t {
  // The desktop application; while it is closed the handler answers locally
  // (a tool without one is not_running).
  Desktop = 0,
  // The desktop application; while it is closed the tool host runs the
  // handler.
  Assistant = 1,
  // The tool host runs the handler for the caller's tenant.
  Engine = 2,
};

struct McpToolDef {
  std::string_view name;  // unique; looked up by exact, case-sensitive name
  std::string_view title;
  std::string_view description;  // the text the model reads
  ToolClass tool_class = ToolClass::Read;
  std::optional<Scope> scope;  // what tools/call asks of the caller; none for the broker
  ToolBackEnd back_end = ToolBackEnd::Desktop;
  bool read_only = false;
  bool destructive = false;
  bool long_call = false;  // the desktop application may take the long limit to answer
  McpToolHandler run = nullptr;
  McpToolText text = nullptr;  // nullptr: the structured answer, indented
  nlohmann::json input_schema;
  std::optional<nlohmann::json> output_schema;  // the engine tools' answers only
};

// Runs the tool's handler; a tool without one is unsupported "{name} is not
// available on this build yet".
ToolResult run_tool_handler(const McpToolDef& tool, const McpToolCall& call);

// The same with the pieces of a call: an engine tool acts for the caller's
// tenant only and never waits for the work.
ToolResult run_engine_tool(const McpToolDef& tool, const nlohmann::json& arguments, const McpPrincipal& principal,
                           const EnginePaths& paths);

class McpToolHost {
 public:
  virtual ~McpToolHost() = default;
  // A tool whose back end is the host: an engine tool, or a task-assistant
  // tool while the desktop application is closed.
  virtual ToolResult run_tool(const McpToolDef& tool, const McpToolCall& call) const = 0;
};

// The host of this build: every handler runs in this process.
std::shared_ptr<const McpToolHost> mcp_default_tool_host();

}  // namespace qh
