#pragma once
// How the background scheduler turns due automations into queued runs and
// picks the GitHub watch to check next.
//
// A definition that cannot be queued for a reason of its own (it no longer
// decodes or validates, its saved revision is gone, its watch has no state)
// would fail the same way on every pass and at every restart. Such an
// automation is paused instead (disabled, version raised, as an interrupted
// run pauses it) and reported, and the others go on. Store errors and a
// change of the scheduler's owner still end the operation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automations/automation_records.h"
#include "base/result.h"

namespace qh {

struct TaskStore;

struct PausedAutomation {
  std::string automation_id;
  AppError error;
};

// Whether a failure of queueing or selection belongs to one automation
// (pause it) rather than to the store or the scheduler (stop).
bool scheduler_error_pauses_automation(const AppError& error);

// Disables the automation and raises its version, in one immediate
// transaction.
Status pause_automation(TaskStore& store, std::string_view automation_id);

// "quillhart scheduler: paused automation <id>: <error>", as error_line
// shows it.
std::string paused_automation_line(const PausedAutomation& paused);

struct DueQueueing {
  std::vector<AutomationRun> queued;
  std::vector<PausedAutomation> paused;
};

// Queues at most two due interval automations without an active run, in
// due order. Normal refusals are dropped and the next one is tried.
Result<DueQueueing> queue_due_interval_automations(TaskStore& store, int64_t now_ms, std::string_view owner);

// Queues at most two enabled GitHub automations that have an unreserved
// event of their current watch generation and no active run.
Result<DueQueueing> queue_due_github_automations(TaskStore& store, int64_t now_ms, std::string_view owner);

struct DueWatch {
  Automation automation;
  PollState poll_state;
};
struct DueWatchSelection {
  std::optional<DueWatch> due;
  std::vector<PausedAutomation> paused;
};

// The GitHub automation due for a check with the earliest due time and its
// watch state; nothing while the data home's GitHub back-off lasts. A
// missing back-off row is an error.
Result<DueWatchSelection> select_due_github_watch(TaskStore& store, int64_t now_ms);

}  // namespace qh
