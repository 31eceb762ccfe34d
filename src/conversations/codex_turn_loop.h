#pragma once
// One conversation turn through a `codex app-server --stdio` process: bytes
// between the process and the message logic, the store polled for
// cancellation and answers, progress saved, the start, turn and output
// limits, and the process stopped when the turn is over. Nothing here
// blocks on the app-server.

#include <atomic>
#include <chrono>
#include <cstddef>

#include "base/result.h"
#include "conversations/protocol.h"
#include "conversations/transport/agent_process.h"

namespace qh {

class ChildCommand;

inline constexpr std::chrono::milliseconds kTurnPollInterval{150};
inline constexpr std::chrono::seconds kTurnLimit{1800};
inline constexpr std::chrono::seconds kInterruptGrace{2};
inline constexpr std::chrono::seconds kCodexStartLimit{60};
inline constexpr size_t kCodexInputLimit = 524288;
inline constexpr size_t kCodexStreamLimit = 2097152;
inline constexpr size_t kCodexTotalOutputLimit = 67108864;
inline constexpr std::chrono::milliseconds kCodexIdleWait{15};
inline constexpr size_t kDiagnosticsExcerptChars = 4096;

// Starts the prepared command (its streams become pipes, the child leads a
// process group of its own) and runs the turn. On success the state's
// conversation carries the turn's final status; on error it holds what the
// turn reached. The app-server's whole group is killed on the way out, and
// the streamed texts are written into the items before returning.
Status codex_run_turn_loop(ChildCommand& command, CodexTurnState& state, const std::atomic<bool>& stop,
                           TurnStoreContext& store, const TurnClock& clock = {});

}  // namespace qh
