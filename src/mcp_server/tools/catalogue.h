#pragma once
// The catalogue of tools the MCP server offers: the one table with a row
// per tool (its texts, class and scope, who answers it, its schemas, its
// handler and how its answer reads as text), and the JSON form `tools/list`
// shows of each. Also the two fixed values that `initialize` and
// `server/discover` report. Adding a tool is adding its row and its
// handler.
//
// The catalogue is built once, on first use, and never changes afterwards:
// callers get references into it, and threads share it without locks.
//
// Schemas are in-memory JSON values, so their objects print their keys in
// ascending byte order whatever order they were filled in; arrays keep
// their order.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_server/tool_host.h"

namespace qh {

// One line of the tool table: the fixed facts of a tool and the builders of
// its schemas. The texts are literals, so a definition made from a row
// points at storage that lives as long as the program.
struct McpToolRow {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  ToolClass tool_class;
  Scope scope;
  ToolBackEnd back_end;
  bool read_only;
  bool destructive;
  nlohmann::json (*input_schema)();
  nlohmann::json (*output_schema)();  // nullptr: the tool announces none
  McpToolHandler run;                 // nullptr: only the desktop application answers
  McpToolText text = nullptr;         // nullptr: the answer indented
  bool long_call = false;
};

// The 33 tools in the order `tools/list` shows them: the desktop tools, the
// task-assistant tools, the engine's job tools and then its read tools.
const std::vector<McpToolDef>& mcp_build_tool_catalogue();

// The catalogue tool of that exact name, or nullptr.
const McpToolDef* mcp_find_tool(std::string_view name);

// {"type": "object", "additionalProperties": false}: a tool that takes no
// arguments.
nlohmann::json mcp_empty_input_schema();

// The argument schema of a tool: {"type": "object", "properties": the given
// object, "required": the names in the given order (present when empty too),
// "additionalProperties": false}.
nlohmann::json mcp_build_object_schema(nlohmann::json properties, const std::vector<std::string_view>& required);

// The tool as `tools/list` writes it: name, title, description, inputSchema,
// annotations (the title again, readOnlyHint, destructiveHint, idempotentHint
// equal to readOnlyHint, openWorldHint false) and, only when the tool has
// one, outputSchema.
nlohmann::json mcp_tool_to_json(const McpToolDef& tool);

// The `tools` array of `tools/list`: every catalogue tool that `listed`
// keeps (all of them without it), in catalogue order, each as
// `mcp_tool_to_json` writes it.
nlohmann::json mcp_tools_list_json(const std::function<bool(const McpToolDef&)>& listed = {});

// {"name": "quillhart", "version": the program's version}.
nlohmann::json mcp_server_info_json();

// The protocol revisions the server speaks, newest first.
nlohmann::json mcp_supported_versions_json();

}  // namespace qh
