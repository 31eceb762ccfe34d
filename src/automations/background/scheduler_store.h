#pragma once
// The task-store operations of the background scheduler: its ownership row,
// the repair of what an earlier scheduler left active, the queued work it
// owns, and the end of a run or turn that its worker left active.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qh {

struct TaskStore;

// Clears the scheduler ownership row while it still names `owner`.
Status release_scheduler_owner(TaskStore& store, std::string_view owner);

// Names `owner` as the scheduler that owns queued work.
Status claim_scheduler_owner(TaskStore& store, std::string_view owner);

// In one immediate transaction, every queued or running run whose owner is
// not `owner` becomes "interrupted" (finished at `now_ms`, with the fixed
// message) and its automation is paused (disabled, version raised). An empty
// owner interrupts every active run that has one. A record that does not
// decode fails the whole operation, which then changes nothing. Returns the
// number of runs changed.
Result<int64_t> interrupt_foreign_runs(TaskStore& store, int64_t now_ms, std::string_view owner);

// Ends every queued, starting, running or waiting conversation turn with
// the restart message; the first error stops the walk.
Status stop_live_conversations(TaskStore& store);

struct QueuedConversation {
  std::string id;
  int64_t turn = 0;
};
// The queued turns this scheduler owns, oldest update first.
Result<std::vector<QueuedConversation>> list_queued_conversations(TaskStore& store, std::string_view owner);

// The ids of at most 32 queued runs this scheduler owns, oldest first.
Result<std::vector<std::string>> list_queued_runs(TaskStore& store, std::string_view owner);

// A run left queued or running by its worker becomes "cancelled" when a
// cancel was requested and "failed" otherwise, finished now with `message`
// as its error; a finished run is left alone. A missing run is "Automation
// run is unavailable".
Status finish_run_if_active(TaskStore& store, std::string_view run_id, std::string_view message);

// Whether the run asks its worker to stop. Reads only that member, so that
// a record holding megabytes of output is not decoded on every pass. A
// missing run is "Automation run is unavailable"; a record that is not a
// JSON object, or whose member is not a boolean, is an error.
Result<bool> automation_run_cancel_requested(TaskStore& store, std::string_view run_id);

}  // namespace qh
