#pragma once
// What both conversation transports need of the agent process they drive:
// a monotonic clock that tests can replace, the store context a turn saves
// through, writes and waits on non-blocking pipes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qh {

struct TaskStore;

using TurnTimePoint = std::chrono::steady_clock::time_point;

// The monotonic clock of a turn's limits. Tests inject one that runs ahead
// to reach the long limits; the waits themselves stay real.
struct TurnClock {
  std::function<TurnTimePoint()> now = [] { return std::chrono::steady_clock::now(); };
};

// Where a turn's progress is saved and its cancellation and answers read.
struct TurnStoreContext {
  TaskStore& store;
  std::string conversation_id;
  int64_t turn = 0;
};

enum class PipeWrite {
  Progress,  // wrote what it could; the rest would block or was interrupted
  Refused,   // the descriptor accepted zero bytes
};

// Writes from `bytes` until all is written, a write would block or is
// interrupted; adds the count to `written`. Other errors are returned.
Result<PipeWrite> write_nonblocking(int fd, std::string_view bytes, size_t& written);

// Waits at most `timeout` for any of the descriptors (a negative one is
// skipped) to become readable or hung up, and for `writable` (when not
// negative) to accept bytes. Interruptions end the wait early.
void wait_for_pipes(std::initializer_list<int> readable, int writable, std::chrono::milliseconds timeout);

}  // namespace qh
