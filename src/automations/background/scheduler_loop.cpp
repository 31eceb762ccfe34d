#include "automations/background/runner_state.h"

namespace qh {

// Placeholder until the loop lands: reports itself unavailable.
Status scheduler_loop(const std::shared_ptr<RunnerState>& state) {
  (void)state;
  return AppError("Automation runner is not built yet");
}

}  // namespace qh
