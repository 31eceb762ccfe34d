#pragma once
// Ending a conversation turn that is still active, for the scheduler (a
// worker that died, a restart) and for the conversation worker itself.

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace qh {

struct TaskStore;

// When the stored turn is `turn` and its status is active: "cancelled" when
// the turn is stale, else "interrupted"; pending requests cleared; "error"
// set to `message`; saved. Otherwise nothing is written. Returns the first
// error of loading, the staleness test or saving.
Status conversation_stop_turn(TaskStore& store, std::string_view conversation_id, int64_t turn,
                              std::string_view message);

}  // namespace qh
