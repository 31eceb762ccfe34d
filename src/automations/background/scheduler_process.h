#pragma once
// The scheduler process of one task-store directory: the runner thread runs
// the scheduler loop while the main thread, once the runner reports
// running, serves the control socket until the runner stops. Started hidden
// in the background, or in the foreground by `automation scheduler run`
// with SIGTERM and SIGINT turned into a stop.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iosfwd>

#include "automations/background/runner_state.h"
#include "base/result.h"

namespace qh {

struct SchedulerProcessOptions {
  // The foreground run's signal flag; nothing for the hidden process.
  const std::atomic<bool>* external_stop = nullptr;
  // Where the foreground run prints its status line once the socket is
  // ready; nothing for the hidden process.
  std::ostream* status_out = nullptr;
  // How long the runner has to report running.
  std::chrono::milliseconds startup_limit{8000};
  SchedulerLimits loop_limits;
};

// Runs the scheduler of the store in `dir` until it is stopped, serving its
// control socket where scheduler_socket_path places it for `data_home`.
// Errors: the store's, the runner's status message when it fails or does
// not run in time ("Automation runner unavailable: …"), "Refusing to replace
// an unsafe scheduler endpoint" when something other than this user's
// socket is at the socket path, "a server already listens on {path}" when
// something accepts on it, and those of binding and serving.
Status scheduler_main(const std::filesystem::path& data_home, const std::filesystem::path& dir,
                      const SchedulerProcessOptions& options = {});

// scheduler_main in this process with handlers for SIGTERM and SIGINT that
// only raise the stop flag; the earlier actions are put back afterwards.
// "A foreground scheduler already owns the process signal handlers" when
// one already runs here.
Status run_scheduler_in_foreground(const std::filesystem::path& data_home, const std::filesystem::path& dir,
                                   std::ostream& status_out, SchedulerProcessOptions options = {});

}  // namespace qh
