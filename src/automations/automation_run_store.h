#pragma once
// Automation run rows of the task store: loading one run, the one write path
// the worker and the scheduler share (saving a run only while it is still
// active, without losing a cancel recorded meanwhile), and the recent run
// summaries of a project.

#include <string_view>
#include <vector>

#include "automations/automation_records.h"
#include "base/result.h"

namespace qh {

class Statement;
struct TaskStore;

// Column `index` of the current row as a run record. A column that is not
// text, or a record that does not decode, is a conversion error of that
// column; `run_id` names the run in the message.
Result<AutomationRun> automation_run_from_column(const Statement& row, int index, std::string_view run_id);
// The same checks without keeping the record, with the same errors.
Status automation_run_check_column(const Statement& row, int index, std::string_view run_id);

// Writes the run's status and record on its row (summary by the store's
// trigger), unconditionally: for callers inside their own transaction.
Status automation_run_update_row(TaskStore& store, const AutomationRun& run);

// The run of that id; a missing row is the store's no-row error.
Result<AutomationRun> automation_run_load(TaskStore& store, std::string_view run_id);

// In one immediate transaction: when the stored run is no longer queued or
// running, writes nothing and succeeds (whoever finished it keeps their
// record); otherwise saves `run` with `cancelRequested` set when either side
// has it and `read` kept from the store only while the run stays active.
// A missing run is the store's no-row error.
Status automation_run_save_if_active(TaskStore& store, AutomationRun run);

// The same save on the caller's own record, which gets the merged flags
// (no copy of megabytes of output), also telling whether the stored run had
// a cancel request when it was saved: it is read in the same transaction,
// so no second read of the record is needed to notice one.
struct RunSaveOutcome {
  bool written = false;
  bool cancel_requested = false;
};
Result<RunSaveOutcome> automation_run_save_if_active_noting_cancel(TaskStore& store, AutomationRun& run);

// The project's 100 newest runs, newest first, with their output and change
// summary emptied.
Result<std::vector<AutomationRun>> automation_run_summaries_for_workspace(TaskStore& store,
                                                                          std::string_view workspace);

}  // namespace qh
