#pragma once
// Automation definitions in the task store, as the command line, the
// scheduler and the MCP server's fallback read them. Every lookup is scoped
// by the project's workspace key and never returns a deleted definition.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "automations/automation_records.h"
#include "base/result.h"

namespace qh {

class Statement;
struct TaskStore;

// "SELECT <the automation columns> FROM automations <rest>": the query of
// every automation read, for automation_from_row.
std::string automation_select(std::string_view rest);

// The current row of an automation_select query. The `enabled` column
// decides over what the config says. The first failing column ends the
// decoding; a config that does not decode is a conversion error of column 3
// naming the automation and the line and column of the fault.
Result<Automation> automation_from_row(const Statement& row);

// Runs an automation_select query whose first row is the answer
// (`bind` binds its parameters); no row is the store's no-row error.
Result<Automation> automation_query_one(TaskStore& store, std::string_view sql,
                                        const std::function<Status(Statement&)>& bind);

// The workspace's definitions, newest first; one that does not decode fails
// the whole call.
Result<std::vector<Automation>> automation_list_for_workspace(TaskStore& store, std::string_view workspace);
// "Automation not found in this project" when there is none.
Result<Automation> automation_get_in_workspace(TaskStore& store, std::string_view workspace,
                                               std::string_view automation_id);
// Whether the automation has a queued or running run.
Result<bool> automation_active_run_exists(TaskStore& store, std::string_view automation_id);

}  // namespace qh
