#include "task_store/task_revision_store.h"

#include <nlohmann/json.hpp>

#include "task_store/task_revision_json.h"
#include "json/strict_reader.h"
#include "store/statement.h"
#include "task_store/task_store.h"

namespace qh {

Result<std::string> task_revision_snapshot_load(TaskStore& store, std::string_view revision_id,
                                                std::string_view workspace) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(
                          store.get(),
                          "SELECT json_object('taskId',r.task_id,'revisionId',r.id,'version',r.version,'createdAt',"
                          "r.created_at,'config',json(r.config)) FROM task_revisions r JOIN tasks t ON "
                          "t.id=r.task_id WHERE r.id=?1 AND t.workspace=?2"));
  QH_TRY_STATUS(stmt.bind(revision_id, workspace));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return store_no_rows_error();
  return stmt.read_text(0);
}

Result<TaskRevision> task_revision_decode(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  auto revision = task_revision_from_json(value);
  if (!revision.ok()) return json_error_locate(std::move(revision).error(), text);
  return revision;
}

Result<TaskRevision> task_revision_find_in_workspace(TaskStore& store, std::string_view workspace,
                                                     std::string_view revision_id) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "SELECT r.task_id,r.id,r.version,r.created_at,r.config FROM task_revisions "
                                         "r JOIN tasks t ON t.id=r.task_id WHERE t.workspace=?1 AND r.id=?2"));
  QH_TRY_STATUS(stmt.bind(workspace, revision_id));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return AppError("Task revision not found in this project");
  TaskRevision out;
  QH_TRY_ASSIGN(task_id, stmt.read_text(0));
  QH_TRY_ASSIGN(id, stmt.read_text(1));
  QH_TRY_ASSIGN(version, stmt.read_int64(2));
  QH_TRY_ASSIGN(created_at, stmt.read_int64(3));
  QH_TRY_ASSIGN(config_text, stmt.read_text(4));
  auto parsed = json_parse_strict(config_text);
  if (!parsed.ok()) return stmt.conversion_error(4, std::move(parsed).error());
  auto config = task_config_from_json(*parsed);
  if (!config.ok()) return stmt.conversion_error(4, json_error_locate(std::move(config).error(), config_text));
  out.task_id = std::move(task_id);
  out.revision_id = std::move(id);
  out.version = version;
  out.created_at = created_at;
  out.config = std::move(config).value();
  return out;
}

}  // namespace qh
