#include "automations/automation_store.h"

#include <fmt/format.h>

#include "automations/automation_json.h"
#include "store/statement.h"
#include "task_store/task_store.h"

namespace qh {

namespace {

const std::string kSelectAutomations = fmt::format("SELECT {} FROM automations ", kAutomationColumns);

}  // namespace

Result<Automation> automation_from_row(const Statement& row) {
  // The id names the automation in a decoding error, whatever its column
  // holds; it is read for the record below.
  const std::string label = row.column_as_text(0);
  QH_TRY_ASSIGN(config_text, row.read_text(3));
  auto config = automation_config_from_json(config_text);
  if (!config.ok()) {
    return row.conversion_error(3, std::move(config).error()).context("Automation " + label + " is unreadable");
  }
  QH_TRY_ASSIGN(enabled, row.read_int64(4));
  config->enabled = enabled != 0;
  Automation out;
  QH_TRY_ASSIGN(id, row.read_text(0));
  QH_TRY_ASSIGN(workspace, row.read_text(1));
  QH_TRY_ASSIGN(version, row.read_int64(2));
  QH_TRY_ASSIGN(next_run_at, row.read_int64(5));
  QH_TRY_ASSIGN(deleted, row.read_int64(6));
  out.id = std::move(id);
  out.workspace = std::move(workspace);
  out.version = version;
  out.config = std::move(config).value();
  out.next_run_at = next_run_at;
  out.deleted = deleted != 0;
  return out;
}

Result<Automation> automation_query_one(TaskStore& store, std::string_view sql,
                                        const std::function<Status(Statement&)>& bind) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), sql));
  QH_TRY_STATUS(bind(stmt));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return store_no_rows_error();
  return automation_from_row(stmt);
}

Result<std::vector<Automation>> automation_list_for_workspace(TaskStore& store, std::string_view workspace) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), kSelectAutomations +
                                                          "WHERE workspace=?1 AND deleted=0 ORDER BY rowid DESC"));
  QH_TRY_STATUS(stmt.bind(workspace));
  std::vector<Automation> out;
  for (;;) {
    QH_TRY_ASSIGN(row, stmt.step());
    if (!row) break;
    QH_TRY_ASSIGN(automation, automation_from_row(stmt));
    out.push_back(std::move(automation));
  }
  return out;
}

Result<Automation> automation_get_in_workspace(TaskStore& store, std::string_view workspace,
                                               std::string_view automation_id) {
  auto found = automation_query_one(store, kSelectAutomations + "WHERE workspace=?1 AND id=?2 AND deleted=0",
                                    [&](Statement& s) { return s.bind(workspace, automation_id); });
  if (!found.ok() && is_store_no_rows_error(found.error())) return AppError("Automation not found in this project");
  return found;
}

Result<bool> automation_active_run_exists(TaskStore& store, std::string_view automation_id) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "SELECT EXISTS(SELECT 1 FROM automation_runs WHERE automation_id=?1 AND "
                                         "status IN ('queued','running'))"));
  QH_TRY_STATUS(stmt.bind(automation_id));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return store_no_rows_error();
  QH_TRY_ASSIGN(exists, stmt.read_int64(0));
  return exists != 0;
}

}  // namespace qh
