/*
 * Creates, locates and checks the private git worktree of each conversation. The path is always
 * `<canonical root>/conversation-worktrees/<uuid>`. The root is the store directory, or for a
 * conversation listed in workflow_artifacts, the root recorded there. Creation requires the
 * project to be the repository's top level and reads its HEAD commit. It saves the record naming
 * worktree, branch and base before running `git worktree add`, and clears them again if git left
 * nothing behind. Verification derives the expected path anew, rejects symbolic links and moved
 * locations, and demands that the record name exactly that path.
 */
#include "conversations/worktree.h"

#include <sys/stat.h>

#include <cerrno>

#include "provider_driver/child_environment.h"
#include "conversations/conversation_store.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/random.h"
#include "core/text.h"
#include "logging/logging.h"
#include "store/sqlite_db.h"
#include "store/statement.h"
#include "task_store/task_store.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// fs::canonical resolves every link and needs the path to exist; any failure comes back as its
// errno.
Result<fs::path> canonical_path(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  if (ec) return AppError::from_errno(ec.value());
  return out;
}

// lstat: the entry itself, links not followed.
Result<bool> is_symlink_entry(const fs::path& p) {
  struct stat st {};
  // A missing path is an error here, not false.
  if (::lstat(p.c_str(), &st) != 0) return AppError::from_errno(errno);
  return S_ISLNK(st.st_mode);
}

bool entry_exists(const fs::path& p) {
  struct stat st {};
  // True also when lstat fails for a reason other than ENOENT, so an entry that cannot be
  // inspected counts as present.
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

Result<std::string> git_stdout_line(const fs::path& dir, std::vector<std::string> args,
                                    const std::atomic<bool>& stop) {
  QH_TRY_ASSIGN(out, run_git_cancellable(dir, args, stop));
  // Surrounding whitespace, including git's trailing newline, is trimmed.
  return std::string(trim(out.out_text()));
}

// The imported root of a conversation, when the store recorded one.
Result<std::optional<fs::path>> imported_root(const fs::path& store_dir, std::string_view id) {
  // Opens a separate store connection at store_dir.
  QH_TRY_ASSIGN(store, task_store_open_at(store_dir));
  QH_TRY_ASSIGN(has_table, sqlite_table_exists(store.get(), "workflow_artifacts"));
  // A store without the workflow_artifacts table has no imported roots.
  if (!has_table) return std::optional<fs::path>();
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), "SELECT root FROM workflow_artifacts WHERE kind=?1 AND id=?2"));
  QH_TRY_STATUS(stmt.bind("conversation", id));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(stmt.column_as_text(0)));
}

Status check_imported_root(const fs::path& root) {
  // The recorded root must be absolute, not itself a link, and equal its canonical form, so no
  // component above it is a link either.
  if (root.empty() || !root.is_absolute()) return AppError("Imported artifact storage changed");
  QH_TRY_ASSIGN(link, is_symlink_entry(root));
  if (link) return AppError("Imported artifact storage changed");
  auto resolved = canonical_path(root);
  if (!resolved.ok() || *resolved != root) return AppError("Imported artifact storage moved");
  return ok_status();
}

Status check_not_link(const fs::path& p) {
  QH_TRY_ASSIGN(link, is_symlink_entry(p));
  if (link) return AppError("Conversation worktree was replaced by a symbolic link");
  return ok_status();
}

// After a failed `git worktree add`: when git left nothing at the path, the
// record must not keep naming it, or every later turn fails verification.
void forget_unmade_worktree(Conversation& c, const fs::path& path, TaskStore& store) {
  // If anything is at the path, even something partly made, the record keeps naming it. Later
  // turns then go through verification instead of creating the worktree again.
  if (entry_exists(path)) return;
  c.worktree.reset();
  c.branch.reset();
  c.base_head.reset();
  // A failed save is only logged; the caller still returns git's error.
  Status saved = conversation_save_turn(store, c);
  if (!saved.ok()) {
    log_record(LogLevel::Debug, "could not clear the worktree of conversation " + c.id + ": " +
                                    saved.error().to_string());
  }
}

}  // namespace

std::string conversation_branch_name(std::string_view id) { return "quillhart/conversation/" + std::string(id); }

Result<fs::path> conversation_worktree_path(const fs::path& root, std::string_view id) {
  // The id must parse as a UUID before it becomes a path component.
  if (!uuid_parse(id).ok()) return AppError("Invalid conversation ID");
  QH_TRY_ASSIGN(canonical_root, canonical_path(root));
  return canonical_root / "conversation-worktrees" / std::string(id);
}

Result<fs::path> conversation_worktree_create(Conversation& c, const fs::path& project, const fs::path& store_dir,
                                              TaskStore& store, const std::atomic<bool>& stop) {
  // The canonical top level must equal `project`; a folder inside a repository is refused.
  QH_TRY_ASSIGN(top, git_stdout_line(project, {"rev-parse", "--show-toplevel"}, stop));
  QH_TRY_ASSIGN(canonical_top, canonical_path(top));
  if (canonical_top != project) return AppError("Choose a repository root for conversation mode");
  // `HEAD^{commit}` fails in a repository without a commit, so no worktree is made from nothing.
  QH_TRY_ASSIGN(head, run_git_cancellable(project, {"rev-parse", "--verify", "HEAD^{commit}"}, stop));
  if (!is_valid_utf8(head.out)) return AppError("Git printed a base commit that is not UTF-8");
  const std::string base(trim(head.out));

  // New worktrees always go under the store directory, never under an imported root.
  QH_TRY_ASSIGN(path, conversation_worktree_path(store_dir, c.id));
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return AppError("Missing worktree parent");
  QH_TRY_STATUS(create_private_dirs(parent));
  QH_TRY_ASSIGN(parent_link, is_symlink_entry(parent));
  auto resolved_parent = canonical_path(parent);
  // After the parent directories are created, the parent must be no link and equal its canonical
  // path.
  if (parent_link || !resolved_parent.ok() || *resolved_parent != parent) {
    return AppError("Conversation storage was replaced");
  }
  struct stat st {};
  // Any entry at the path, or an lstat error other than ENOENT, stops creation before git can
  // overwrite anything.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
    return AppError("Conversation worktree already exists; no files were overwritten");
  }
  // Checked before the record names the path, so that nothing is saved for a
  // path no later turn could verify.
  if (!is_valid_utf8(path.native())) return AppError("Invalid worktree path");

  // The record names the worktree before git runs, so a process that dies during `git worktree
  // add` still leaves a record that points at the path.
  c.worktree = path.native();
  c.branch = conversation_branch_name(c.id);
  c.base_head = base;
  QH_TRY_STATUS(conversation_save_turn(store, c));

  // `-b` creates the conversation's branch at the recorded base commit.
  auto added = run_git_cancellable(project, {"worktree", "add", "-b", *c.branch, path.native(), base}, stop);
  if (!added.ok()) {
    forget_unmade_worktree(c, path, store);
    return std::move(added).error();
  }
  return path;
}

Result<fs::path> conversation_worktree_verify(const fs::path& store_dir, const Conversation& c) {
  QH_TRY_STATUS(uuid_parse(c.id));
  QH_TRY_ASSIGN(canonical_store, canonical_path(store_dir));
  QH_TRY_ASSIGN(imported, imported_root(canonical_store, c.id));
  fs::path root = canonical_store;
  // An imported conversation's worktree is looked for under its recorded root, once that root
  // passes its checks.
  if (imported) {
    QH_TRY_STATUS(check_imported_root(*imported));
    root = *imported;
  }
  QH_TRY_ASSIGN(path, conversation_worktree_path(root, c.id));
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return AppError("Missing worktree parent");
  // Both the parent and the worktree entry are checked without following links; the canonical
  // comparison below catches links further up.
  QH_TRY_STATUS(check_not_link(parent));
  QH_TRY_STATUS(check_not_link(path));
  auto resolved = canonical_path(path);
  // The record's text must match the derived path exactly; a record naming any other place fails.
  if (!resolved.ok() || *resolved != path || !c.worktree || *c.worktree != path.native()) {
    return AppError("Conversation worktree location changed");
  }
  std::error_code ec;
  // An error from is_directory counts as false.
  if (!fs::is_directory(path, ec)) return AppError("Conversation worktree is unavailable");
  return path;
}

Result<TaskRevision> conversation_reroot_skills(const TaskRevision& revision, const fs::path& project,
                                                const fs::path& worktree) {
  TaskRevision out = revision;
  for (auto& skill : out.config.skills) {
    // Example: project /p and skill /p/skills/a.md become <worktree>/skills/a.md. A skill outside
    // the project is left as it is.
    const fs::path original = normalize_path_lexically(fs::path(skill.path));
    if (!path_components_strictly_below(original, project)) continue;
    const fs::path moved = worktree / original.lexically_relative(project);
    std::error_code ec;
    // The worktree holds only committed files, so an uncommitted skill file is missing here.
    if (!fs::is_regular_file(moved, ec)) {
      return AppError("Attached project skill is absent from committed HEAD; commit it before starting a conversation");
    }
    skill.path = moved.native();
  }
  return out;
}

}  // namespace qh
