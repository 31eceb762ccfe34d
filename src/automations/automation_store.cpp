/*
 * Maps rows of the automations table to Automation values through one column table,
 * kAutomationColumns, which both builds the SELECT list and drives decoding in the same order.
 * Lookups build their SQL with automation_select, bind their parameters, and hand each row to
 * automation_from_row. The config column is decoded from JSON by read_config, and the enabled
 * column then overwrites the decoded flag.
 */
#include "automations/automation_store.h"

#include "automations/automation_json.h"
#include "store/row_fields.h"
#include "task_store/task_store.h"

namespace qh {

namespace {

// A config that does not decode names the automation (read before it) and
// the line and column of the fault.
Status read_config(const Statement& row, int index, Automation& out) {
  QH_TRY_ASSIGN(text, row.read_text(index));
  auto config = automation_config_from_json(text);
  if (!config.ok()) {
    // out.id is already filled because the id column precedes config in the column table, so the
    // message can name the automation.
    return row.conversion_error(index, std::move(config).error()).context("Automation " + out.id + " is unreadable");
  }
  out.config = std::move(config).value();
  return ok_status();
}

// Order matters: columns are selected and read in this order, so id must stay before config for
// its error message, and enabled must stay after config so the column value replaces the config's
// flag.
constexpr RowField<Automation> kAutomationColumns[] = {
    row_field<&Automation::id>("id"),
    row_field<&Automation::workspace>("workspace"),
    row_field<&Automation::version>("version"),
    RowField<Automation>{"config", 1, &read_config},
    // The column decides over what the config says.
    row_field<&Automation::config, &AutomationConfig::enabled>("enabled"),
    row_field<&Automation::next_run_at>("next_run_at"),
    row_field<&Automation::deleted>("deleted"),
};

}  // namespace

std::string automation_select(std::string_view rest) {
  return row_select(kAutomationColumns, "FROM automations " + std::string(rest));
}

Result<Automation> automation_from_row(const Statement& row) { return row_read(row, kAutomationColumns); }

Result<Automation> automation_query_one(TaskStore& store, std::string_view sql,
                                        const std::function<Status(Statement&)>& bind) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), sql));
  QH_TRY_STATUS(bind(stmt));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return store_no_rows_error();
  return automation_from_row(stmt);
}

Result<std::vector<Automation>> automation_list_for_workspace(TaskStore& store, std::string_view workspace) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         automation_select("WHERE workspace=?1 AND deleted=0 ORDER BY rowid DESC")));
  QH_TRY_STATUS(stmt.bind(workspace));
  return row_collect(stmt, automation_from_row);
}

Result<Automation> automation_get_in_workspace(TaskStore& store, std::string_view workspace,
                                               std::string_view automation_id) {
  auto found = automation_query_one(store, automation_select("WHERE workspace=?1 AND id=?2 AND deleted=0"),
                                    [&](Statement& s) { return s.bind(workspace, automation_id); });
  // Only the no-row case becomes the project-scoped message; any other error, including a config
  // that does not decode, is returned as is.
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
  // EXISTS yields one row holding 0 or 1, so a nonzero value means at least one queued or running
  // run.
  QH_TRY_ASSIGN(exists, stmt.read_int64(0));
  return exists != 0;
}

}  // namespace qh
