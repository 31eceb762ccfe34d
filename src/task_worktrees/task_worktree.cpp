#include "task_worktrees/task_worktree.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "json/strict_reader.h"
#include "json/writer.h"
#include "store/statement.h"
#include "task_store/task_store.h"

namespace qh {

namespace {

constexpr std::string_view kRecordName = "struct TaskWorktree";

Status check_path_text(const std::filesystem::path& p) {
  if (!is_valid_utf8(p.native())) return AppError("path contains invalid UTF-8 characters");
  return ok_status();
}

Status check_text(std::string_view s) {
  if (!is_valid_utf8(s)) return AppError("text contains invalid UTF-8 characters");
  return ok_status();
}

Result<std::filesystem::path> read_path(const nlohmann::json& v, std::string_view field) {
  if (!v.is_string()) {
    return AppError(fmt::format("{} for field `{}`", json_invalid_type(v, "path string").message(), field));
  }
  return std::filesystem::path(v.get<std::string>());
}

}  // namespace

Result<std::string> task_worktree_to_json(const TaskWorktree& r) {
  QH_TRY_STATUS(check_path_text(r.workspace));
  if (r.worktree) QH_TRY_STATUS(check_path_text(*r.worktree));
  for (std::string_view s : {std::string_view(r.id), std::string_view(r.source_revision_id),
                             std::string_view(r.request), std::string_view(r.branch), std::string_view(r.base_head),
                             std::string_view(r.status)}) {
    QH_TRY_STATUS(check_text(s));
  }
  if (r.revision_id) QH_TRY_STATUS(check_text(*r.revision_id));
  if (r.error) QH_TRY_STATUS(check_text(*r.error));

  JsonWriter w;
  w.begin_object();
  w.member("id", r.id);
  w.member("workspace", r.workspace.native());
  w.member("sourceRevisionId", r.source_revision_id);
  w.member("revisionId", r.revision_id);
  w.member("request", r.request);
  w.key("worktree");
  if (r.worktree) {
    w.value(r.worktree->native());
  } else {
    w.null();
  }
  w.member("branch", r.branch);
  w.member("baseHead", r.base_head);
  w.member("status", r.status);
  w.member("error", r.error);
  w.member("createdAt", r.created_at);
  w.end_object();
  return std::move(w).finish();
}

Result<TaskWorktree> task_worktree_parse_json(std::string_view text) {
  QH_TRY_ASSIGN(doc, json_parse_strict(text));
  QH_TRY_ASSIGN(reader, ObjectReader::open(doc, kRecordName));
  TaskWorktree r;
  QH_TRY_ASSIGN(id, reader.required<std::string>("id"));
  r.id = std::move(id);
  QH_TRY_ASSIGN(workspace, reader.required_value("workspace"));
  QH_TRY_ASSIGN(workspace_path, read_path(*workspace, "workspace"));
  r.workspace = std::move(workspace_path);
  QH_TRY_ASSIGN(source, reader.required<std::string>("sourceRevisionId"));
  r.source_revision_id = std::move(source);
  QH_TRY_ASSIGN(revision, reader.optional<std::string>("revisionId"));
  r.revision_id = std::move(revision);
  QH_TRY_ASSIGN(request, reader.required<std::string>("request"));
  r.request = std::move(request);
  if (const nlohmann::json* wt = reader.optional_value("worktree")) {
    QH_TRY_ASSIGN(wt_path, read_path(*wt, "worktree"));
    r.worktree = std::move(wt_path);
  }
  QH_TRY_ASSIGN(branch, reader.required<std::string>("branch"));
  r.branch = std::move(branch);
  QH_TRY_ASSIGN(base, reader.required<std::string>("baseHead"));
  r.base_head = std::move(base);
  QH_TRY_ASSIGN(status, reader.required<std::string>("status"));
  r.status = std::move(status);
  QH_TRY_ASSIGN(error, reader.optional<std::string>("error"));
  r.error = std::move(error);
  QH_TRY_ASSIGN(created, reader.required<uint64_t>("createdAt"));
  r.created_at = created;
  // Members with other names are ignored, so finish() is not called.
  return r;
}

Result<std::optional<TaskWorktree>> task_worktree_from_json(Statement& rows) {
  QH_TRY_ASSIGN(row, rows.step());
  if (!row) return std::optional<TaskWorktree>();
  const ColumnKind kind = rows.column_kind(0);
  if (kind != ColumnKind::Text) {
    return AppError(fmt::format("Invalid column type {} at index: 0, name: {}", column_kind_name(kind),
                                rows.column_name(0)));
  }
  QH_TRY_ASSIGN(record, task_worktree_parse_json(rows.column_text(0)));
  return std::optional<TaskWorktree>(std::move(record));
}

Status task_worktree_upsert(TaskStore& store, const TaskWorktree& r) {
  QH_TRY_STATUS(task_worktrees_create_table(store.get()));
  QH_TRY_ASSIGN(json, task_worktree_to_json(r));
  // The lookup columns always follow the record: a record moved to another
  // workspace must be found under the new one, not the first.
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "INSERT INTO task_worktrees(id,workspace,worktree,status,record) "
                                         "VALUES(?1,?2,?3,?4,?5) ON CONFLICT(id) DO UPDATE SET "
                                         "workspace=excluded.workspace,worktree=excluded.worktree,"
                                         "status=excluded.status,record=excluded.record"));
  std::optional<std::string> worktree;
  if (r.worktree) worktree = utf8_lossy(r.worktree->native());
  QH_TRY_STATUS(stmt.bind(r.id, utf8_lossy(r.workspace.native()), worktree, r.status, json));
  return stmt.run();
}

}  // namespace qh
