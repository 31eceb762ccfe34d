#include "dot/memory_command.h"

#include <fmt/format.h>

#include <ostream>

#include "core/env.h"
#include "core/files.h"
#include "core/overload.h"
#include "core/text.h"
#include "dot/memory.h"
#include "dot/project_root.h"
#include "dot/slots.h"
#include "dot/task_log.h"
#include "platform/platform.h"
#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "process_group/resolve_executable.h"

namespace qh {

namespace {

// The checkout of --project, or of the current directory. A --project that
// is not an existing folder is an error naming it, not a folder outside any
// checkout.
Result<std::optional<std::filesystem::path>> memory_command_project(const std::optional<std::filesystem::path>& project,
                                                                    const CommandContext& ctx) {
  if (!project) return git_repo_root(ctx.cwd);
  QH_TRY_STATUS(existing_directory(*project));
  return git_repo_root(*project);
}

// Text from files and the task log reaches the terminal with its control
// characters shown, line by line.
void memory_command_print(std::ostream& out, std::string_view text) {
  for (std::string_view line : text_lines(text)) out << escape_control_chars(line) << '\n';
}

Status memory_show(const MemoryCommand::Show& show, CommandContext& ctx) {
  QH_TRY_ASSIGN(root, memory_command_project(show.project, ctx));
  QH_TRY_ASSIGN(index, memory_load_index(ctx.data_home, root));
  if (!trim(index).empty()) {
    memory_command_print(ctx.out, index);
    return ok_status();
  }
  ctx.out << "Nothing remembered yet. Finish a task with `quillhart do` or edit the files:\n";
  ctx.out << "  " << escape_control_chars(display_path(user_memory_path(ctx.data_home))) << "\n";
  if (root) ctx.out << "  " << escape_control_chars(display_path(project_memory_path(*root))) << "\n";
  return ok_status();
}

// The editor variables in the order they are consulted.
constexpr const char* kEditorVariables[] = {"VISUAL", "EDITOR"};

// The editor's program and its arguments before the file, and whether it is
// the platform's fallback rather than the user's choice.
struct EditorCommand {
  std::vector<std::string> words;
  bool fallback = false;
};

Result<EditorCommand> memory_editor_command() {
  std::optional<std::string> chosen = env_utf8(kEditorVariables[0]);
  if (!chosen) chosen = env_utf8(kEditorVariables[1]);
  if (chosen && !trim(*chosen).empty()) {
    std::vector<std::string> words;
    for (std::string_view w : split_ascii_whitespace(*chosen)) words.emplace_back(w);
    if (!words.empty()) return EditorCommand{std::move(words), false};
  }
  for (auto& candidate : platform::fallback_text_editors()) {
    if (!candidate.empty() && find_executable_on_path(candidate.front())) return EditorCommand{candidate, true};
  }
  return AppError("no editor found on PATH").context("could not open an editor");
}

Status memory_open(const MemoryCommand::Open& open, CommandContext& ctx) {
  std::filesystem::path path;
  if (open.user) {
    path = user_memory_path(ctx.data_home);
  } else {
    QH_TRY_ASSIGN(root, memory_command_project(open.project, ctx));
    if (!root) return AppError("not inside a git repository; use --user or --project");
    path = project_memory_path(*root);
  }
  QH_TRY_STATUS(memory_ensure_file(path));
  QH_TRY_ASSIGN(editor, memory_editor_command());
  ChildCommand command(editor.words.front());
  command.args(std::vector<std::string>(editor.words.begin() + 1, editor.words.end()));
  command.arg(path.string());
  if (editor.fallback) {
    // A fallback such as sensible-editor reads the same variables itself and
    // would try to run a blank one; it gets them only when they name something.
    for (const char* name : kEditorVariables) {
      const auto value = env_utf8(name);
      if (value && trim(*value).empty()) command.env_remove(name);
    }
  }
  ctx.out.flush();
  ctx.err.flush();
  auto child = command.spawn();
  if (!child.ok()) return std::move(child).error().context("could not open an editor");
  QH_TRY_ASSIGN(status, child->wait());
  if (!platform::wait_status_is_success(status)) {
    return AppError(fmt::format("editor exited with {}", platform::wait_status_text(status)));
  }
  return ok_status();
}

Status memory_search(const MemoryCommand::Search& search, CommandContext& ctx) {
  QH_TRY_ASSIGN(store, dot_db_open_in(ctx.data_home));
  dot_settle_stopped_tasks(store);
  const auto words = task_search_words(search.query);
  QH_TRY_ASSIGN(rows, task_log_search(store, words));
  if (rows.empty()) {
    ctx.out << "No past task matches.\n";
  } else {
    for (const auto& row : rows) ctx.out << escape_control_chars(task_log_row_line(row)) << '\n';
  }
  if (!store.fts) ctx.err << "(plain text search; this SQLite has no FTS5)\n";
  return ok_status();
}

}  // namespace

Status memory_command_run(const MemoryCommand& command, CommandContext& ctx) {
  return std::visit(Overload{
                        [&](const MemoryCommand::Show& c) { return memory_show(c, ctx); },
                        [&](const MemoryCommand::Open& c) { return memory_open(c, ctx); },
                        [&](const MemoryCommand::Search& c) { return memory_search(c, ctx); },
                    },
                    command.value);
}

}  // namespace qh
