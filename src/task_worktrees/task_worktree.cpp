/*
 * Converts TaskWorktree records to and from JSON text and stores them in the task_worktrees table.
 * One field table, kWorktreeFields, drives both json_write_record and json_read_record, so member
 * names and their order are defined in one place. Writing first checks every text and path member
 * for valid UTF-8, which refuses a record instead of altering it; reading parses strictly and
 * ignores unknown members. task_worktree_upsert serializes the record and writes it together with
 * lookup copies of its workspace, worktree and status. task_worktree_from_json reads one record
 * back from a row's first column.
 */
#include "task_worktrees/task_worktree.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "json/record_fields.h"
#include "json/strict_reader.h"
#include "json/writer.h"
#include "store/statement.h"
#include "task_store/task_store.h"

namespace qh {

namespace {

Status check_path_text(const std::filesystem::path& p) {
  // The native path is raw bytes, and PathJson writes it as-is, so it must already be valid UTF-8.
  if (!is_valid_utf8(p.native())) return AppError("path contains invalid UTF-8 characters");
  return ok_status();
}

Status check_text(std::string_view s) {
  if (!is_valid_utf8(s)) return AppError("text contains invalid UTF-8 characters");
  return ok_status();
}

// Paths are their text (checked to be UTF-8 before writing); read, a value
// that is not a string names its member.
struct PathJson {
  static void write(JsonWriter& w, const std::filesystem::path& p) { w.value(p.native()); }
  static Result<std::filesystem::path> read(const nlohmann::json& v, const JsonPath& path) {
    if (!v.is_string()) {
      // The error names the last member of the JSON path: a number under "worktree" gives the
      // invalid-type text followed by "for field `worktree`".
      return AppError(fmt::format("{} for field `{}`", json_invalid_type(v, "path string").message(), path.back().key));
    }
    return std::filesystem::path(v.get<std::string>());
  }
};

// Members with other names are ignored.
constexpr JsonField<TaskWorktree> kWorktreeFields[] = {
    json_field<&TaskWorktree::id>("id"),
    json_field<&TaskWorktree::workspace, PathJson>("workspace"),
    json_field<&TaskWorktree::source_revision_id>("sourceRevisionId"),
    json_field<&TaskWorktree::revision_id>("revisionId"),
    json_field<&TaskWorktree::request>("request"),
    json_field<&TaskWorktree::worktree, PathJson>("worktree"),
    json_field<&TaskWorktree::branch>("branch"),
    json_field<&TaskWorktree::base_head>("baseHead"),
    json_field<&TaskWorktree::status>("status"),
    json_field<&TaskWorktree::error>("error"),
    json_field<&TaskWorktree::created_at>("createdAt"),
};

}  // namespace

Result<std::string> task_worktree_to_json(const TaskWorktree& r) {
  QH_TRY_STATUS(check_path_text(r.workspace));
  if (r.worktree) QH_TRY_STATUS(check_path_text(*r.worktree));
  // Every plain string member is checked here, and the two optional ones just below are checked
  // only when present.
  for (std::string_view s : {std::string_view(r.id), std::string_view(r.source_revision_id),
                             std::string_view(r.request), std::string_view(r.branch), std::string_view(r.base_head),
                             std::string_view(r.status)}) {
    QH_TRY_STATUS(check_text(s));
  }
  if (r.revision_id) QH_TRY_STATUS(check_text(*r.revision_id));
  if (r.error) QH_TRY_STATUS(check_text(*r.error));

  JsonWriter w;
  json_write_record(w, r, kWorktreeFields);
  return std::move(w).finish();
}

Result<TaskWorktree> task_worktree_parse_json(std::string_view text) {
  QH_TRY_ASSIGN(doc, json_parse_strict(text));
  // Unknown keys are ignored, so a record carrying extra members still loads.
  return json_read_record(doc, "struct TaskWorktree", kWorktreeFields, JsonUnknownKeys::Ignore);
}

Result<std::optional<TaskWorktree>> task_worktree_from_json(Statement& rows) {
  QH_TRY_ASSIGN(row, rows.step());
  // No row means the query is exhausted, which is reported as an empty optional rather than as an
  // error.
  if (!row) return std::optional<TaskWorktree>();
  const ColumnKind kind = rows.column_kind(0);
  // Only a text column holds a record; any other column kind is an error that names the column.
  if (kind != ColumnKind::Text) {
    return AppError(fmt::format("Invalid column type {} at index: 0, name: {}", column_kind_name(kind),
                                rows.column_name(0)));
  }
  QH_TRY_ASSIGN(record, task_worktree_parse_json(rows.column_text(0)));
  return std::optional<TaskWorktree>(std::move(record));
}

Status task_worktree_upsert(TaskStore& store, const TaskWorktree& r) {
  // The table is ensured on every upsert, so the caller does not have to set it up first.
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
  // The lookup column takes a lossy UTF-8 copy, but the path was already refused if it was
  // invalid, so the column matches the record; an absent worktree stays empty for the bind.
  if (r.worktree) worktree = utf8_lossy(r.worktree->native());
  QH_TRY_STATUS(stmt.bind(r.id, utf8_lossy(r.workspace.native()), worktree, r.status, json));
  return stmt.run();
}

}  // namespace qh
