#pragma once
// The task assistant's tools as this process answers them (the desktop
// application closed): start a task and follow it, run a project's test
// command, read a finished task's changes, read and add memory facts. Every
// call acts for the user running the server, on the data home and from the
// server's current directory, and keeps nothing between calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters/agent_kind.h"
#include "base/app_error.h"
#include "dot/run/orchestrate.h"
#include "dot/task_log.h"
#include "mcp_server/tool_host.h"

namespace qh {

// The tools, handlers of the tool table: run_task, run_tests, get_diff,
// memory_read and memory_write resolve projects among the known ones;
// run_task and task_status use the call's data home.
ToolResult dot_tool_run_task(const McpToolCall& call);
ToolResult dot_tool_run_tests(const McpToolCall& call);
ToolResult dot_tool_get_diff(const McpToolCall& call);
ToolResult dot_tool_memory_read(const McpToolCall& call);
ToolResult dot_tool_memory_write(const McpToolCall& call);

// The projects a call may name, built afresh: the desktop application's
// recent projects, the task log's projects newest first, and the checkout of
// the current directory. Duplicates are kept; a source that fails adds none.
std::vector<std::filesystem::path> dot_known_projects(const std::filesystem::path& data_home);

// An error of another service as a tool error: `internal` with its full
// text (message and causes joined by ": ").
ControlError tool_error_from_app_error(const AppError& error);

// `task_id`: a non-empty string of ASCII letters, digits and "-".
std::variant<std::string, ControlError> dot_task_id_arg(const nlohmann::json& arguments);
// The task-log row of the `task_id` argument in the data home's task log:
// the id, and the row or none when the log has no such task; or the
// argument's or the log's error.
struct DotTaskRowArg {
  std::string task_id;
  std::optional<TaskLogRow> row;
};
std::variant<DotTaskRowArg, ControlError> dot_task_row_arg(const std::filesystem::path& data_home,
                                                          const nlohmann::json& arguments);
// An agent override by member name: none for an absent member, an empty
// string or another JSON type; "{member}: {reason}" for a name that is no
// agent.
std::variant<std::optional<AgentKind>, ControlError> dot_optional_agent_arg(const nlohmann::json& arguments,
                                                                            std::string_view member);

// The answer of a dry run.
nlohmann::json dot_dry_run_answer(const Report& report);

// Starts a task on a detached thread "dot-{id}" holding a slot (released at
// once when no project is chosen: global mode takes its own later) after
// writing its "running" row; answers with the task id at once. "busy" while
// both slots are held.
ToolResult dot_start_background_task(const std::filesystem::path& data_home, DotTaskRequest request,
                                     const std::optional<std::filesystem::path>& project);

// task_status: the state of a task from its task-log row, with its report
// once one is stored.
ToolResult dot_tool_task_status(const McpToolCall& call);

}  // namespace qh
