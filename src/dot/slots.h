#pragma once
// The two places that tasks run outside a checkout (and tasks started for MCP
// clients) share per data home, across every process using it. A slot is a
// directory under <data home>/dot/slots holding its holder's pid and, when
// the holder runs a task of the task log, that task's id; a slot whose holder
// died is taken back by the next caller that looks, and the task it held, if
// its row still says running, is finished as failed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "dot/task_log.h"

namespace qh {

inline constexpr int kDotSlotCount = 2;

// Why the task of a slot taken back from a dead holder did not finish.
inline constexpr std::string_view kDotTaskHolderStopped = "the server running this task stopped";

// Takes a free slot and returns its directory; while both are held, tries
// again every 2 seconds until `limit_seconds` have passed, then fails with
// dot_slots_busy_message. The slots directory is created when missing.
// `task_id` names the task the slot is taken for.
Result<std::filesystem::path> dot_acquire_slot(const std::filesystem::path& data_home, uint64_t limit_seconds,
                                               std::optional<std::string_view> task_id = std::nullopt);
// Gives a taken slot back: removes its directory. Errors are logged and
// otherwise ignored.
void dot_release_slot(const std::filesystem::path& slot);

// Takes back every slot of the store's data home whose holder is gone and
// finishes the rows of their tasks that still say "running". Whoever reads
// rows to show them calls it first, so that no row says running once its
// holder is gone. Failures are logged; the rows then stay as they are.
void dot_settle_stopped_tasks(TaskLogStore& store);

// "Dot was busy with other tasks for {}, so this one didn't run. Send it
// again." with the limit in words.
std::string dot_slots_busy_message(uint64_t limit_seconds);

}  // namespace qh
