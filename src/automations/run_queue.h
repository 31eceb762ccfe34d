#pragma once
// Queueing and cancelling automation runs. Queueing is the only way a run
// comes into existence: inside one immediate transaction it re-checks
// everything that may have changed since the caller looked (the scheduler's
// ownership, the definition's version and validity, the limits, the due
// time, the pending GitHub event), snapshots the task revision, and inserts
// the queued run, so concurrent writers in other processes can never queue
// two runs of one automation, exceed the limits or reserve one event twice.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "automations/automation_records.h"
#include "base/result.h"

namespace qh {

struct TaskStore;

// The normal refusals of queueing, carried as the error's payload so that
// the scheduler can drop them; other callers show the message.
enum class QueueSkip : uint8_t { Missing, NotDue, Full, Busy };

// "Automation not found", "Schedule is no longer due", "Automation queue is
// full; wait for a run to finish", "This automation already has a queued or
// running job".
AppError queue_skip_error(QueueSkip skip);
std::optional<QueueSkip> queue_skip_of(const AppError& error);

// Whether queueing failed because the scheduler named as owner is no longer
// the one that owns queued work (or none does): the scheduler must stop.
bool queue_owner_changed(const AppError& error);

// At most this many queued or running runs over all automations.
inline constexpr int64_t kActiveRunsScheduledLimit = 2;
inline constexpr int64_t kActiveRunsManualLimit = 32;

std::string_view run_trigger_kind_name(RunTriggerKind kind);

// The new queued run, owned by `owner`. `expected_version` is only looked at
// for manual runs.
Result<AutomationRun> queue_automation_run(TaskStore& store, std::string_view workspace,
                                           std::string_view automation_id, RunTriggerKind trigger,
                                           int64_t expected_version, int64_t now, std::string_view owner);

// A queued run becomes "cancelled" at once; a running one gets
// `cancelRequested` for its worker to obey; a finished one is left alone.
// "Run not found in this project" when the workspace has no such run.
Status automation_run_cancel(TaskStore& store, std::string_view workspace, std::string_view run_id, int64_t now);

// The oldest unreserved event of the automation's current watch generation,
// with its row id; nothing when there is no watch state or no such event.
Result<std::optional<std::pair<std::string, GithubEvent>>> github_event_take_pending(TaskStore& store,
                                                                                     std::string_view automation_id);

}  // namespace qh
