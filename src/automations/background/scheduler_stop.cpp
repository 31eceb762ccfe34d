/*
 * Stops the scheduler that owns a store through its control socket. A status request learns the
 * owner. A Stop request then names that owner. Status is polled until the scheduler reports not
 * running, its socket file disappears, another owner answers, or the deadline passes. An
 * unreachable scheduler counts as stopped only when no socket file exists.
 */
#include "automations/background/scheduler_stop.h"

#include <thread>

#include "automations/background/control_client.h"
#include "automations/background/scheduler_socket.h"
#include "core/files.h"
#include "logging/logging.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// Whether the socket file is still there; the path's own errors are the
// caller's.
Result<bool> endpoint_present(const fs::path& data_home, const fs::path& dir) {
  // A failure to choose the socket directory is returned, not treated as absence.
  QH_TRY_ASSIGN(path, scheduler_socket_path(data_home, dir));
  return path_exists_no_follow(path);
}

}  // namespace

Status scheduler_stop(const fs::path& data_home, const fs::path& dir, const SchedulerStopLimits& limits) {
  const ControlRequest status_request{ControlRequest::Status{}};
  auto first = scheduler_control_request(data_home, dir, status_request);
  if (!first.ok()) {
    // A socket file that is present with nothing answering cannot prove whether a scheduler runs,
    // so stopping is refused.
    QH_TRY_ASSIGN(present, endpoint_present(data_home, dir));
    if (!present) {
      log_record(LogLevel::Debug, "no scheduler socket for " + dir.string() + ": " + first.error().to_string());
      return ok_status();
    }
    AppError error = std::move(first).error();
    return std::move(error).context("Could not verify scheduler ownership; no process was signalled");
  }
  // Copied so that the Stop names the instance that answered and a replacement can be noticed
  // later.
  const std::string owner = first.value().owner;
  QH_TRY_STATUS(scheduler_control_request(data_home, dir, ControlRequest{ControlRequest::Stop{owner}}));

  const auto deadline = std::chrono::steady_clock::now() + limits.confirm;
  for (;;) {
    auto status = scheduler_control_request(data_home, dir, status_request);
    // No answer while the socket file still exists means polling goes on until the deadline.
    if (!status.ok()) {
      QH_TRY_ASSIGN(present, endpoint_present(data_home, dir));
      if (!present) return ok_status();
    } else if (status.value().owner != owner) {
      return AppError("Scheduler owner changed while stopping; the new owner was not stopped");
    } else if (!status.value().running) {
      return ok_status();
    }
    // Checked after each poll. With confirm 20000 and poll 50 that allows about 400 checks.
    if (std::chrono::steady_clock::now() >= deadline) {
      return AppError("Scheduler has not confirmed shutdown; retained workers were not killed by PID");
    }
    // sleep_for resumes after a signal interrupts it.
    std::this_thread::sleep_for(limits.poll);
  }
}

}  // namespace qh
