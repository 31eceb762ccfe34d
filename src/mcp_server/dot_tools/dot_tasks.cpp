// Tasks started for an MCP client: the start on a background thread with
// its slot and first task-log row, the dry-run answer, and task_status.

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/text.h"
#include "dot/report_wording.h"
#include "dot/slots.h"
#include "dot/task_log.h"
#include "logging/log_macros.h"
#include "mcp_server/dot_tools/dot_tools.h"
#include "platform/platform.h"

namespace qh {

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Copies every field of the task-log row under its own key, so task_status shows the whole row
// beside its one-line summary.
Json dot_tasks_row_json(const TaskLogRow& row) {
  return Json{{"id", row.id},         {"project", row.project}, {"agent", row.agent},
              {"task", row.task},     {"result", row.result},   {"links", row.links},
              {"worktree", row.worktree}, {"ts", row.ts},       {"pinned", row.pinned}};
}

}  // namespace

// Built from the report alone; the command member is null when the report carries none.
Json dot_dry_run_answer(const Report& report) {
  return Json{{"task_id", report.id},
              {"status", "dry_run"},
              {"project", utf8_lossy(report.project.native())},
              {"agent", std::string(agent_kind_name(report.agent))},
              {"brain", report.brain},
              {"plan", plan_to_json(report.plan)},
              {"command", report.command ? Json(*report.command) : Json(nullptr)},
              {"text", dot_report_sentence(report)}};
}

ToolResult dot_start_background_task(const fs::path& data_home, DotTaskRequest request,
                                     const std::optional<fs::path>& project) {
  // The id is settled first so the slot, the task-log row, the thread name and the answer all
  // carry the same one.
  const std::string task_id = request.task_id.value_or(dot_new_task_id());
  request.task_id = task_id;
  auto taken = dot_acquire_slot(data_home, 0, task_id);
  if (!taken.ok()) {
    // Only a slot error whose message mentions "busy" becomes a Busy refusal the client can retry
    // later; any other slot failure is answered as internal.
    if (taken.error().message().find("busy") != std::string::npos) {
      return ControlError{ControlErrorCode::Busy,
                          fmt::format("dot is already running {} tasks, the most this Mac takes at once; poll "
                                      "task_status and try again when one finishes",
                                      kDotSlotCount)};
    }
    return tool_error_from_app_error(taken.error());
  }
  // Held as an optional so every later exit gives back a slot only when one is still held.
  std::optional<fs::path> slot = std::move(*taken);
  // A task without a project is planned across projects and takes its own
  // slot then; this one only refused it while both were held.
  if (!project) {
    dot_release_slot(*slot);
    slot.reset();
  }
  // The row is written before the thread starts, so task_status can find the task as soon as this
  // returns; a log that cannot be opened or written gives back the slot and starts nothing.
  const Status written = [&]() -> Status {
    QH_TRY_ASSIGN(log, dot_db_open_in(data_home));
    return task_log_upsert(log, task_log_row_new(request, task_id, project));
  }();
  if (!written.ok()) {
    if (slot) dot_release_slot(*slot);
    return tool_error_from_app_error(written.error());
  }

  // The run carries the slot path into the thread; its reports go under {data_home}/dot/reports.
  DotBackgroundRun run{data_home / "dot" / "reports", std::move(request), task_id, slot};
  try {
    // The thread is detached and nothing joins it: the client learns the outcome only by polling
    // task_status.
    std::thread([run = std::move(run)]() mutable {
      platform::set_current_thread_name("dot-" + run.task_id);
      dot_background_run(std::move(run));
    }).detach();
  } catch (const std::system_error& e) {
    // The run was moved into a thread that never started; its slot is
    // still ours to give back.
    if (slot) dot_release_slot(*slot);
    return ControlError{ControlErrorCode::Internal, e.what()};
  }
  return Json{{"task_id", task_id},
              {"status", "running"},
              {"project", project ? Json(utf8_lossy(project->native())) : Json(nullptr)},
              {"next", "poll task_status with this task_id every 30 seconds"}};
}

// Reads and checks task_id, settles the log and fetches the row through dot_task_row_arg, then
// answers from the row, adding the rendered report when one is stored.
ToolResult dot_tool_task_status(const McpToolCall& call) {
  const fs::path data_home = engine_data_home(call.paths);
  auto found = dot_task_row_arg(data_home, call.arguments);
  if (auto* error = std::get_if<ControlError>(&found)) return std::move(*error);
  const auto& [task_id, row] = std::get<DotTaskRowArg>(found);
  // A well-formed id with no row is NotFound here, unlike get_diff, which answers the same case as
  // internal.
  if (!row) return ControlError{ControlErrorCode::NotFound, fmt::format("no dot task {}", task_id)};
  Json answer = {{"task_id", task_id},
                 {"status", task_result_status_word(row->result)},
                 {"summary", task_log_row_line(*row)},
                 {"line", dot_tasks_row_json(*row)}};
  // A missing report is not an error: until one is stored, the row alone describes the task.
  if (const auto report = dot_report_read(data_home, task_id)) {
    answer["report"] = dot_report_render(*report);
  } else {
    QH_LOG_DEBUG("no stored report of task {} yet", task_id);
  }
  return answer;
}

}  // namespace qh
