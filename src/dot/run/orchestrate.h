#pragma once
// The spine of one task: the request as asked, the entry that `do` and the
// MCP task tools share (project mode in this process, global mode through a
// child `do` in the chosen project), project-mode orchestration, the child
// run, and the background body of a task started for an MCP client.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/agent_kind.h"
#include "base/result.h"
#include "dot/run/worktree_run.h"
#include "dot/task_log.h"
#include "dot/task_records.h"

namespace qh {

struct DotTaskRequest {
  std::string task;  // as given, not trimmed
  std::filesystem::path current_dir;
  std::filesystem::path data_home;  // task log, memory, slots and the brain's folders
  std::optional<std::filesystem::path> project;
  std::optional<std::string> task_id;
  bool dry_run = false;
  std::optional<AgentKind> agent;
  std::optional<AgentKind> brain;
};

// Task texts in the task log are cut here.
inline constexpr size_t kTaskLogTaskMaxBytes = 160;
// The file listing shown to the brain stops after this many entries.
inline constexpr size_t kFileListingMaxEntries = 120;
// Global mode waits this long for a slot.
inline constexpr uint64_t kGlobalSlotWaitSeconds = 3600;

std::string dot_new_task_id();
// Wall-clock whole seconds since the epoch.
int64_t dot_unix_now_secs();
TaskLogRow task_log_row_from_report(const Report& report, std::string result);
TaskLogRow task_log_row_new(const DotTaskRequest& request, std::string_view task_id,
                            const std::optional<std::filesystem::path>& project);
// "failed, {error}" cut for the task log.
std::string dot_failed_result(const AppError& error);

// Depth two of the checkout, ignored and hidden entries left out, "/" for
// the root first and "…" after 120 entries.
std::string dot_project_file_listing(const std::filesystem::path& root);

// Plans and runs a task whose checkout is known.
Result<Report> dot_orchestrate(const DotTaskRequest& request, const std::filesystem::path& root,
                               const WorktreeRunLimits& limits = {});
// Decides the mode and runs the task.
Result<Report> dot_run_entry(const DotTaskRequest& request);
// Runs `do --json --project <project>` as a child and reads its report.
Result<Report> dot_run_project_child(const std::filesystem::path& project, std::string_view task,
                                     const std::optional<std::string>& brain, const std::optional<std::string>& agent,
                                     const std::optional<std::string>& task_id);
// The same reading of a finished child, for tests.
Result<Report> dot_child_report(std::string_view out, std::string_view err, std::optional<int> exit_code);

// The body of a task started for an MCP client: runs it, stores its report
// under <reports dir>/<task id>.json or records its failure in the task log,
// and gives the slot back.
struct DotBackgroundRun {
  std::filesystem::path reports_dir;
  DotTaskRequest request;
  std::string task_id;
  std::optional<std::filesystem::path> slot;
};
void dot_background_run(DotBackgroundRun run);

}  // namespace qh
