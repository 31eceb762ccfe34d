#pragma once
// Stopping the scheduler that owns a task store, without signalling any
// process: a stop request naming the owner it answered with, then waiting
// until that scheduler reports not running or its socket is gone.

#include <chrono>
#include <filesystem>

#include "base/result.h"

namespace qh {

struct SchedulerStopLimits {
  // How long the scheduler has to confirm that it stopped.
  std::chrono::milliseconds confirm{20000};
  std::chrono::milliseconds poll{50};
};

// Stops the scheduler of the store in `dir`, reached through the socket
// placed for `data_home`. Success when no scheduler runs (none ever did, or
// the one asked has stopped). Errors: "Could not verify scheduler
// ownership; no process was signalled" when a socket file exists but
// nothing answers; the stop request's error; "Scheduler owner changed while
// stopping; the new owner was not stopped"; "Scheduler has not confirmed
// shutdown; retained workers were not killed by PID".
Status scheduler_stop(const std::filesystem::path& data_home, const std::filesystem::path& dir,
                      const SchedulerStopLimits& limits = {});

}  // namespace qh
