/*
 * Reads saved revisions from the task store, always joined with tasks so that only revisions of
 * the given workspace are found. task_revision_snapshot_load returns a revision as JSON text
 * assembled by SQLite, and task_revision_decode turns such text back into a TaskRevision.
 * task_revision_find_in_workspace instead reads the columns directly through the RowField table,
 * with StoredTaskConfig decoding the config column.
 */
#include "task_store/task_revision_store.h"

#include <nlohmann/json.hpp>

#include "task_store/task_revision_json.h"
#include "json/strict_reader.h"
#include "store/row_fields.h"
#include "task_store/task_store.h"

namespace qh {

Result<std::string> task_revision_snapshot_load(TaskStore& store, std::string_view revision_id,
                                                std::string_view workspace) {
  // json(r.config) embeds the stored config as a JSON value rather than a quoted string. The
  // member names are the ones task_revision_from_json reads.
  QH_TRY_ASSIGN(stmt, Statement::prepare(
                          store.get(),
                          "SELECT json_object('taskId',r.task_id,'revisionId',r.id,'version',r.version,'createdAt',"
                          "r.created_at,'config',json(r.config)) FROM task_revisions r JOIN tasks t ON "
                          "t.id=r.task_id WHERE r.id=?1 AND t.workspace=?2"));
  // Binds ?1 to the revision and ?2 to the workspace; task_revision_find_in_workspace takes its
  // arguments the other way round and binds them to match its own SQL.
  QH_TRY_STATUS(stmt.bind(revision_id, workspace));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return store_no_rows_error();
  return stmt.read_text(0);
}

Result<TaskRevision> task_revision_decode(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  auto revision = task_revision_from_json(value);
  // Decoding errors are located against the original text.
  if (!revision.ok()) return json_error_locate(std::move(revision).error(), text);
  return revision;
}

namespace {

// A config that does not parse or decode is a conversion error of its column.
struct StoredTaskConfig {
  // Parse and decode failures both become a conversion error of this column index, and a decode
  // error is first located in the column's text.
  static Result<TaskConfig> read(const Statement& row, int index) {
    QH_TRY_ASSIGN(text, row.read_text(index));
    auto parsed = json_parse_strict(text);
    if (!parsed.ok()) return row.conversion_error(index, std::move(parsed).error());
    auto config = task_config_from_json(*parsed);
    if (!config.ok()) return row.conversion_error(index, json_error_locate(std::move(config).error(), text));
    return config;
  }
};

constexpr RowField<TaskRevision> kRevisionColumns[] = {
    row_field<&TaskRevision::task_id>("r.task_id"),
    row_field<&TaskRevision::revision_id>("r.id"),
    row_field<&TaskRevision::version>("r.version"),
    row_field<&TaskRevision::created_at>("r.created_at"),
    row_field<StoredTaskConfig, &TaskRevision::config>("r.config"),
};

}  // namespace

Result<TaskRevision> task_revision_find_in_workspace(TaskStore& store, std::string_view workspace,
                                                     std::string_view revision_id) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), row_select(kRevisionColumns,
                                                                 "FROM task_revisions r JOIN tasks t ON "
                                                                 "t.id=r.task_id WHERE t.workspace=?1 AND r.id=?2")));
  QH_TRY_STATUS(stmt.bind(workspace, revision_id));
  QH_TRY_ASSIGN(revision, row_read_next(stmt, kRevisionColumns));
  if (!revision) return AppError("Task revision not found in this project");
  return std::move(*revision);
}

}  // namespace qh
