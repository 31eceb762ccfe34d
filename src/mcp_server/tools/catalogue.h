#pragma once
// The catalogue of tools the MCP server offers: every tool an agent can call,
// with its dispatch id, its class, its exact texts and its argument and
// answer schemas, and the JSON form `tools/list` shows of each. Also the two
// fixed values that `initialize` and `server/discover` report.
//
// The catalogue is built once, on first use, and never changes afterwards:
// callers get references into it, and threads share it without locks.
//
// Schemas are in-memory JSON values, so their objects print their keys in
// ascending byte order whatever order they were filled in; arrays keep
// their order.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_server/tools/tool_class.h"

namespace qh {

struct McpToolDef {
  std::string_view name;         // unique; looked up by exact, case-sensitive name
  std::string_view title;
  std::string_view description;  // the text the model reads
  uint8_t id = 0;                // what the router dispatches on
  ToolClass tool_class = ToolClass::Read;
  bool read_only = false;
  bool destructive = false;
  nlohmann::json input_schema;
  std::optional<nlohmann::json> output_schema;  // the engine tools' answers only
};

// One line of a tool table: the fixed facts of a tool and the builders of
// its schemas. The texts are literals, so a definition made from a row
// points at storage that lives as long as the program.
struct McpToolRow {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  uint8_t id;
  ToolClass tool_class;
  bool read_only;
  bool destructive;
  nlohmann::json (*input_schema)();
  nlohmann::json (*output_schema)();  // nullptr: the tool announces none
};

// The definitions of a table's rows, in the table's order, schemas built.
std::vector<McpToolDef> mcp_tool_defs_from_rows(std::span<const McpToolRow> rows);

// The 33 tools in the order `tools/list` shows them: the desktop tools (ids 0
// to 8 and 10 to 14), the task-assistant tools (15 to 20), the engine's job
// tools and then its read tools. Id 9 is the desktop's approval request,
// which only the permission prompt sends; it is no tool.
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
