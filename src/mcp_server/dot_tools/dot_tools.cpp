/*
 * Answers the dot tools of an MCP call from the server process: each handler reads its arguments
 * from the call's JSON, resolves a project where it needs one, and answers with JSON or a
 * ControlError. The known projects are rebuilt on every call from the desktop application's recent
 * projects, the task log and the current directory's checkout, and a named project must resolve
 * among them. Errors of other services become internal errors carrying their full text, while most
 * bad arguments become InvalidParams. Texts taken from the project, such as test output, diffs and
 * memory, are marked untrusted in the answer.
 */
#include "mcp_server/dot_tools/dot_tools.h"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <utility>

#include "provider_driver/captured_runners.h"
#include "core/paths.h"
#include "core/text.h"
#include "dot/memory.h"
#include "dot/plan/test_command.h"
#include "dot/project_root.h"
#include "dot/report_wording.h"
#include "dot/slots.h"
#include "dot/task_log.h"
#include "logging/log_macros.h"
#include "mcp_server/desktop/fallback.h"
#include "mcp_server/tool_args.h"
#include "store/statement.h"
#include "task_store/task_store.h"
#include "task_worktrees/task_worktree.h"
#include "task_worktrees/worktree_diff.h"

namespace qh {

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

ControlError dot_tools_error(ControlErrorCode code, std::string message) {
  return ControlError{code, std::move(message)};
}

// The member when it is a string that is not empty.
std::optional<std::string> dot_tools_nonempty_string(const Json& arguments, std::string_view key) {
  auto text = tool_arg_string(arguments, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

Json dot_tools_path_or_null(const std::optional<fs::path>& path) {
  return path ? Json(utf8_lossy(path->native())) : Json(nullptr);
}

// The server's current directory, or "/" when it cannot be read.
fs::path dot_tools_current_dir() {
  // The non-throwing overload lets a deleted or unreadable working directory fall back to "/"
  // instead of failing the call.
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) {
    QH_LOG_DEBUG("no current directory for a task ({}); using /", ec.message());
    return "/";
  }
  return dir;
}

// The optional `project`: none unless it is a non-empty string, else the
// resolved project or its error.
std::variant<std::optional<fs::path>, ControlError> dot_tools_optional_project(const Json& arguments,
                                                                              const std::vector<fs::path>& known) {
  // An absent or empty project means no project, not an error; only a non-empty string is
  // resolved, and only that can fail.
  const auto text = dot_tools_nonempty_string(arguments, "project");
  if (!text) return std::optional<fs::path>();
  auto root = dot_resolve_project_path(*text, known);
  if (auto* error = std::get_if<ControlError>(&root)) return std::move(*error);
  return std::optional<fs::path>(std::get<fs::path>(std::move(root)));
}

// The project's recorded test command; none when its memory cannot be read.
std::optional<std::string> dot_tools_recorded_tests(const fs::path& root) {
  // A memory that cannot be read counts as one with no test command, so run_tests then needs a
  // sent command.
  auto recorded = memory_test_command(root);
  if (!recorded.ok()) {
    QH_LOG_DEBUG("no recorded test command of {}: {}", display_path(root), recorded.error().to_string());
    return std::nullopt;
  }
  return *recorded;
}

// The view points into `text`, so it stays valid only while that optional lives; callers pass it
// straight into the check.
std::optional<std::string_view> dot_tools_view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

// Checks task, agent and brain before anything else, then fills the request: the project is the
// named one, else the current directory's checkout resolved among the known projects, else none,
// which leaves the task to plan across projects.
ToolResult dot_tool_run_task(const McpToolCall& call) {
  const fs::path data_home = engine_data_home(call.paths);
  const std::vector<fs::path> known = dot_known_projects(data_home);
  const Json& arguments = call.arguments;
  const auto task = tool_arg_string(arguments, "task");
  if (!task || task->empty()) return dot_tools_error(ControlErrorCode::InvalidParams, "task is required");
  auto agent = dot_optional_agent_arg(arguments, "agent");
  if (auto* error = std::get_if<ControlError>(&agent)) return std::move(*error);
  auto brain = dot_optional_agent_arg(arguments, "brain");
  if (auto* error = std::get_if<ControlError>(&brain)) return std::move(*error);

  DotTaskRequest request;
  request.task = *task;
  request.current_dir = dot_tools_current_dir();
  request.data_home = data_home;
  request.agent = std::get<std::optional<AgentKind>>(agent);
  request.brain = std::get<std::optional<AgentKind>>(brain);
  // An empty project string falls through to the current directory's checkout, just as an absent
  // one does.
  if (dot_tools_nonempty_string(arguments, "project")) {
    auto project = dot_tools_optional_project(arguments, known);
    if (auto* error = std::get_if<ControlError>(&project)) return std::move(*error);
    request.project = std::get<std::optional<fs::path>>(std::move(project));
  } else if (const auto root = git_repo_root(request.current_dir)) {
    // A checkout found here must still resolve among the known projects; its resolution error
    // fails the whole call.
    auto checked = dot_resolve_project_path(utf8_lossy(root->native()), known);
    if (auto* error = std::get_if<ControlError>(&checked)) return std::move(*error);
    request.project = std::get<fs::path>(std::move(checked));
  }
  // dry_run counts only when it is the JSON boolean true; a string "true" leaves it off, and
  // non-object arguments never look it up.
  const auto dry_run = arguments.is_object() ? arguments.find("dry_run") : arguments.end();
  request.dry_run = arguments.is_object() && dry_run != arguments.end() && *dry_run == true;
  // Both paths use this fresh id: the dry run's report and the started task each carry it.
  request.task_id = dot_new_task_id();

  // A dry run answers synchronously, taking no slot and starting no thread here.
  if (request.dry_run) {
    auto report = dot_run_entry(request);
    if (!report.ok()) return tool_error_from_app_error(report.error());
    return dot_dry_run_answer(*report);
  }
  // The project is copied out before the request is moved into the start.
  const std::optional<fs::path> project = request.project;
  return dot_start_background_task(data_home, std::move(request), project);
}

// Runs the project's tests at its checkout root: a sent command is checked twice, first against
// the named project's recorded command (a refusal is InvalidParams), then against the checkout
// root's record (a refusal is internal); with no sent command, the recorded one is checked and
// run.
ToolResult dot_tool_run_tests(const McpToolCall& call) {
  const Json& arguments = call.arguments;
  auto project = dot_tool_project_arg(arguments, dot_known_projects(engine_data_home(call.paths)));
  if (auto* error = std::get_if<ControlError>(&project)) return std::move(*error);
  const fs::path root = std::get<fs::path>(std::move(project));
  std::optional<std::string> command;
  // A command of only blanks counts as absent, so the recorded one is used instead.
  if (auto text = tool_arg_string(arguments, "command"); text && !trim(*text).empty()) command = std::move(text);

  if (command) {
    const auto verdict = test_command_check_allowed(*command, dot_tools_view(dot_tools_recorded_tests(root)));
    if (!verdict.allowed()) {
      return dot_tools_error(ControlErrorCode::InvalidParams, "command refused: " + verdict.refusal);
    }
  }
  // The tests run from the checkout root, which may lie above the named project, and the root's
  // memory supplies the recorded command.
  const auto repo = git_repo_root(root);
  if (!repo) return dot_tools_error(ControlErrorCode::Internal, "not a git repository");
  const auto recorded = dot_tools_recorded_tests(*repo);
  // The recorded command is held to the same rules as a sent one: memory is
  // a file anyone with the checkout can edit, and it runs through /bin/sh.
  const std::optional<std::string>& to_check = command ? command : recorded;
  if (!to_check) {
    return dot_tools_error(ControlErrorCode::Internal,
                           "project memory has no `test command` fact yet; pass `command` or record one with "
                           "`quillhart memory open`");
  }
  const auto verdict = test_command_check_allowed(*to_check, dot_tools_view(recorded));
  if (!verdict.allowed()) {
    return dot_tools_error(ControlErrorCode::Internal, "test command refused: " + verdict.refusal);
  }
  // What runs is the check's accepted form, not the raw text, and the answer reports that same
  // line.
  const std::string line = *verdict.accepted;
  // A command that cannot be run is an internal error, while a run whose tests fail is still an
  // answer, with passed false and the output tail.
  auto run = run_shell_command_captured(*repo, line, CapturedRunOptions{kShellCommandLimit, ChildEnvScrub::ProductSecrets});
  if (!run.ok()) return tool_error_from_app_error(run.error());
  return Json{{"project", utf8_lossy(root.native())},
              {"command", line},
              {"passed", run->passed},
              {"tail", run->output},
              {"untrusted", true}};
}

// Needs both the project and the task: the task's row gives the worktree path, and the store's
// task_worktrees records for the project are searched newest first for one whose worktree is that
// same path.
ToolResult dot_tool_get_diff(const McpToolCall& call) {
  const Json& arguments = call.arguments;
  const fs::path data_home = engine_data_home(call.paths);
  auto project = dot_tool_project_arg(arguments, dot_known_projects(data_home));
  if (auto* error = std::get_if<ControlError>(&project)) return std::move(*error);
  const fs::path root = std::get<fs::path>(std::move(project));
  auto found = dot_task_row_arg(data_home, arguments);
  if (auto* error = std::get_if<ControlError>(&found)) return std::move(*error);
  const auto& [task_id, row] = std::get<DotTaskRowArg>(found);
  if (!row) return dot_tools_error(ControlErrorCode::Internal, "unknown task id");
  if (row->worktree.empty()) return dot_tools_error(ControlErrorCode::Internal, "this task has no worktree");

  auto store_dir = task_store_open(data_home);
  if (!store_dir.ok()) return tool_error_from_app_error(store_dir.error());
  auto store = task_store_open_at(*store_dir);
  if (!store.ok()) return tool_error_from_app_error(store.error());
  if (auto made = task_worktrees_create_table(store->get()); !made.ok()) return tool_error_from_app_error(made.error());

  std::error_code ec;
  // The lookup uses the project's canonical form; a path that cannot be resolved, such as one that
  // no longer exists, is looked up as given.
  fs::path canonical = fs::canonical(root, ec);
  if (ec) {
    QH_LOG_DEBUG("{} not resolved ({}); looking it up as it is", display_path(root), ec.message());
    canonical = root;
  }
  auto rows = Statement::prepare(store->get(),
                                 "SELECT record FROM task_worktrees WHERE workspace=?1 OR worktree=?1 ORDER BY rowid DESC");
  if (!rows.ok()) return tool_error_from_app_error(rows.error());
  if (auto bound = rows->bind(utf8_lossy(canonical.native())); !bound.ok()) return tool_error_from_app_error(bound.error());
  const fs::path wanted(row->worktree);
  while (true) {
    // Each call steps the statement and decodes one record; an empty result means the rows are
    // exhausted and ends the loop.
    auto record = task_worktree_from_json(*rows);
    if (!record.ok()) return tool_error_from_app_error(record.error());
    if (!*record) break;
    const TaskWorktree& found = **record;
    // Records with no worktree, or with one that paths_same_resolved does not match to the task's,
    // are skipped.
    if (!found.worktree || !paths_same_resolved(*found.worktree, wanted)) continue;
    auto text = task_worktree_diff(found);
    if (!text.ok()) return tool_error_from_app_error(text.error());
    return Json{{"task_id", task_id}, {"project", utf8_lossy(root.native())}, {"text", *text}, {"untrusted", true}};
  }
  return dot_tools_error(ControlErrorCode::Internal, "the task's worktree is no longer recorded");
}

// With no project, the loaded index is the user's own memory from the data home rather than a
// project's.
ToolResult dot_tool_memory_read(const McpToolCall& call) {
  const Json& arguments = call.arguments;
  const fs::path data_home = engine_data_home(call.paths);
  auto project = dot_tools_optional_project(arguments, dot_known_projects(data_home));
  if (auto* error = std::get_if<ControlError>(&project)) return std::move(*error);
  const auto root = std::get<std::optional<fs::path>>(std::move(project));
  auto text = memory_load_index(data_home, root);
  if (!text.ok()) return tool_error_from_app_error(text.error());
  return Json{{"project", dot_tools_path_or_null(root)}, {"text", *text}, {"untrusted", true}};
}

// Every fact is parsed and screened before any is written: one executing key anywhere in the batch
// refuses the whole batch with Denied, and the project is resolved only after that screen.
ToolResult dot_tool_memory_write(const McpToolCall& call) {
  const fs::path data_home = engine_data_home(call.paths);
  const std::vector<fs::path> known = dot_known_projects(data_home);
  const Json& arguments = call.arguments;
  const Json& given = arguments.is_object() && arguments.contains("facts") ? arguments["facts"] : Json();
  auto facts = facts_from_value(given);
  if (!facts.ok()) return dot_tools_error(ControlErrorCode::InvalidParams, "facts: " + facts.error().to_string());
  if (facts->empty()) {
    return dot_tools_error(ControlErrorCode::InvalidParams, "facts must hold at least one {key, value}");
  }
  for (const auto& fact : *facts) {
    // The key is normalised first, so spellings that normalise to an executing key are caught as
    // well.
    if (memory_key_is_executing(memory_normalize_fact(fact.key))) {
      return dot_tools_error(ControlErrorCode::Denied,
                             fmt::format("the memory key {} decides what dot executes; set it on the Mac with "
                                         "`quillhart memory open`, not over MCP",
                                         debug_quoted(fact.key)));
    }
  }
  auto project = dot_tools_optional_project(arguments, known);
  if (auto* error = std::get_if<ControlError>(&project)) return std::move(*error);
  const auto root = std::get<std::optional<fs::path>>(std::move(project));
  auto lines = memory_write_fact(data_home, root, *facts);
  if (!lines.ok()) return tool_error_from_app_error(lines.error());
  // The answer names the file that was written: the project's memory file, or the user's in the
  // data home when no project is given.
  const fs::path path = root ? project_memory_path(*root) : user_memory_path(data_home);
  return Json{{"project", dot_tools_path_or_null(root)},
              {"path", utf8_lossy(path.native())},
              {"written", facts->size()},
              {"lines", *lines}};
}

ControlError tool_error_from_app_error(const AppError& error) {
  return ControlError{ControlErrorCode::Internal, error.to_string()};
}

// Each source is best effort: its failure is logged at debug level and the others still add
// theirs, so the list can come back empty.
std::vector<fs::path> dot_known_projects(const fs::path& data_home) {
  std::vector<fs::path> known;
  if (auto desktop = desktop_recent_project_paths(); desktop.ok()) {
    for (const auto& path : *desktop) known.emplace_back(path);
  } else {
    QH_LOG_DEBUG("no projects of the desktop application: {}", desktop.error().to_string());
  }
  if (auto log = dot_db_open_in(data_home); !log.ok()) {
    QH_LOG_DEBUG("no projects of the task log: {}", log.error().to_string());
  } else if (auto projects = task_log_projects_by_recency(*log); !projects.ok()) {
    QH_LOG_DEBUG("no projects of the task log: {}", projects.error().to_string());
  } else {
    for (const auto& path : *projects) known.emplace_back(path);
  }
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (ec) {
    QH_LOG_DEBUG("no current directory for the known projects: {}", ec.message());
  } else if (auto root = git_repo_root(here)) {
    known.push_back(std::move(*root));
  }
  return known;
}

std::variant<std::string, ControlError> dot_task_id_arg(const Json& arguments) {
  auto id = tool_arg_string(arguments, "task_id");
  if (!id || id->empty()) return dot_tools_error(ControlErrorCode::InvalidParams, "task_id is required");
  // Each byte is checked, so "abc-123" passes, while "../x", a space or any non-ASCII byte refuses
  // the id before it is used to look anything up.
  for (const char c : *id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!plain) return dot_tools_error(ControlErrorCode::InvalidParams, "task_id must be a dot task id");
  }
  return std::move(*id);
}

std::variant<DotTaskRowArg, ControlError> dot_task_row_arg(const fs::path& data_home, const Json& arguments) {
  auto id = dot_task_id_arg(arguments);
  if (auto* error = std::get_if<ControlError>(&id)) return std::move(*error);
  DotTaskRowArg found{std::get<std::string>(std::move(id)), std::nullopt};
  auto log = dot_db_open_in(data_home);
  if (!log.ok()) return tool_error_from_app_error(log.error());
  // Stopped tasks are settled in the log before the lookup, so the row read reflects that
  // settling.
  dot_settle_stopped_tasks(*log);
  auto row = task_log_get(*log, found.task_id);
  if (!row.ok()) return tool_error_from_app_error(row.error());
  // A missing row is not an error here; each caller decides how to answer it.
  found.row = std::move(*row);
  return found;
}

std::variant<std::optional<AgentKind>, ControlError> dot_optional_agent_arg(const Json& arguments,
                                                                            std::string_view member) {
  const auto name = dot_tools_nonempty_string(arguments, member);
  if (!name) return std::optional<AgentKind>();
  auto agent = agent_kind_parse(*name);
  if (!agent.ok()) {
    // The member name prefixes the reason, so the client sees which of agent or brain was wrong.
    return dot_tools_error(ControlErrorCode::InvalidParams, fmt::format("{}: {}", member, agent.error().message()));
  }
  return std::optional<AgentKind>(*agent);
}

}  // namespace qh
