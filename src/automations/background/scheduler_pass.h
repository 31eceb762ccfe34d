#pragma once
// One pass of the background scheduler's loop and the workers it keeps
// between passes. The loop (scheduler_loop) runs passes until asked to stop;
// tests and benchmarks drive single passes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "automations/background/workers.h"
#include "base/result.h"

namespace qh {

struct RunnerState;
struct TaskStore;

// The live workers, private to the runner thread.
struct SchedulerWorkers {
  std::map<std::pair<std::string, int64_t>, ConversationWorker> conversations;
  std::map<std::string, RunWorker> runs;
  std::optional<PollHelper> poll_helper;

  bool empty() const { return conversations.empty() && runs.empty() && !poll_helper; }
};

inline constexpr size_t kMaxRunWorkers = 2;
inline constexpr size_t kMaxConversationWorkers = 2;

// Whether the helper still checks what the definition now says: enabled, at
// the helper's version, and the watch at the helper's generation.
bool poll_helper_still_current(int64_t version, std::string_view generation,
                               const std::optional<std::pair<Automation, PollState>>& loaded);

enum class PassEnd : uint8_t {
  Continue,  // sleep, then pass again
  Finished,  // stopping, and every worker is gone
};

// One pass: reaps and, where needed, cancels or kills workers and records
// what they left active; unless stopping, queues due work and starts
// workers within the limits. Its error ends the loop.
Result<PassEnd> scheduler_pass(RunnerState& state, TaskStore& store, SchedulerWorkers& workers);

}  // namespace qh
