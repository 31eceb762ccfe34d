#pragma once
// The server side of the scheduler control socket, on the scheduler
// process's main thread: one connection at a time, each whole request
// bounded to half a second, answered from the runner's shared status.

#include <atomic>
#include <iosfwd>

#include "automations/background/runner_state.h"
#include "base/result.h"

namespace qh {

inline constexpr std::string_view kSchedulerStoppingMessage =
    "Stopping the shared scheduler and cancelling active automation and conversation workers; saved work is "
    "retained.";

// Serves connections on `listener` (from local_server_bind) until the runner
// reports not running: then success when a stop was requested (by a stop
// request naming this owner, or by `external_stop`, the foreground run's
// signal flag), else the runner's status message as the error. Sets
// `stop_requested` and the runner's stop flag when a stop comes in. When
// `status_out` is given, the status is written there as one JSON line
// before the first connection is taken. Errors of the listener and of
// setting up a connection end the loop; a bad request only gets an error
// reply.
Status serve_scheduler_control(RunnerState& runner, int listener, std::atomic<bool>& stop_requested,
                               const std::atomic<bool>* external_stop, std::ostream* status_out);

}  // namespace qh
