#pragma once
// What a finished task says to people: one plain-words paragraph, one short
// status line for the task log and ledger, and the report as MCP clients
// get it, with the one next step to take.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/control_error.h"
#include "dot/task_records.h"

namespace qh {

// The paragraph, ending with exactly one line feed.
std::string dot_report_sentence(const Report& report);
// "done, 3 files changed, tests pass"; no line feed.
std::string dot_report_one_line(const Report& report);
// The report's fields with "text", "one_line" and "next_step".
nlohmann::json dot_report_render(const Report& report);
// The last component of the project path when it is a plain name, else the
// whole path.
std::string report_project_name(const std::filesystem::path& path);
// The first word of a task-log result ("done", "running", "dry"), or
// "unknown".
std::string task_result_status_word(std::string_view result);
// The required `project` argument of a tool, resolved against the allowed
// project roots.
std::variant<std::filesystem::path, ControlError> dot_tool_project_arg(
    const nlohmann::json& arguments, const std::vector<std::filesystem::path>& allowed_roots);

}  // namespace qh
