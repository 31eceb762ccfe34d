/*
 * Makes sure a background scheduler runs for a store directory, launching one when none answers.
 * start_scheduler first checks that the directory opens as a store and canonicalizes it. It then
 * takes scheduler-start.lock and asks any existing scheduler for its status. When none answers, it
 * launches the executable with --quillhart-scheduler, sends its standard error to
 * scheduler-start.log, and polls status until the child reports running, exits or runs out of
 * time. scheduler_ensure_started wraps this and records the outcome on the launcher.
 */
#include "automations/background/scheduler_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "automations/background/control_client.h"
#include "automations/background/scheduler_launcher.h"
#include "automations/background/worker_env.h"
#include "core/fd_io.h"
#include "core/files.h"
#include "core/text.h"
#include "logging/logging.h"
#include "process_group/child_command.h"
#include "process_group/local_server_start.h"
#include "redact/redact.h"
#include "store/lock_file.h"
#include "task_store/task_store.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// Status is asked about every 40 ms while waiting for readiness.
constexpr std::chrono::milliseconds kReadinessPoll{40};
// At most this many bytes of the start log go into an exit error.
constexpr size_t kStartLogShown = 4096;
constexpr const char* kStartLogRefused = "Scheduler startup log must be a regular file";

// The start log, emptied: the new scheduler's standard error.
Result<UniqueFd> open_start_log(const fs::path& path) {
  // Not truncated on open, so that a pipe or device at the path is refused
  // before anything is done to it.
  auto opened = open_private_file(path, {.not_regular = kStartLogRefused});
  if (!opened.ok()) {
    const int err = opened.error().os_error();
    // A link, a directory, a FIFO or device (err 0: refused once open).
    if (err == 0 || err == ELOOP || err == EISDIR || err == ENXIO) return AppError(kStartLogRefused);
    return std::move(opened).error().context("could not open " + path.string());
  }
  UniqueFd fd = std::move(opened).value();
  // Emptied only after the open has accepted a regular file, so the text read after an exit
  // belongs to this start alone.
  if (::ftruncate(fd.get(), 0) != 0) return AppError::from_errno(errno, "could not empty " + path.string());
  return fd;
}

// "exit status: N" or "signal: N".
std::string exit_status_text(int raw) {
  // A child killed by signal 9 gives "signal: 9". One that called exit(3) gives "exit status: 3".
  if (WIFSIGNALED(raw)) return "signal: " + std::to_string(WTERMSIG(raw));
  return "exit status: " + std::to_string(WEXITSTATUS(raw));
}

// The start of the log, redacted and trimmed.
Result<std::string> start_log_text(const fs::path& path) {
  // O_NOFOLLOW refuses a link put at the path. O_NONBLOCK keeps the open from waiting on a FIFO.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return AppError::from_errno(errno);
  QH_TRY_ASSIGN(bytes, read_up_to(fd.get(), kStartLogShown));
  // This error, not the exit message, is what the Exited case returns when the log is not UTF-8.
  if (!is_valid_utf8(bytes)) return AppError("stream did not contain valid UTF-8");
  return std::string(trim(redact_secrets_to_string(bytes)));
}

Result<SchedulerStatus> start_scheduler(const SchedulerLauncher& launcher, const SchedulerStartLimits& limits) {
  {
    // Opened only to check that `dir` holds a usable store, and closed at the end of this scope.
    QH_TRY_ASSIGN(store, task_store_open_at(launcher.dir()));
  }
  std::error_code ec;
  // Lock, log and socket name all derive from this one resolved path. A missing directory fails
  // here.
  const fs::path dir = fs::canonical(launcher.dir(), ec);
  if (ec) return AppError::from_errno(ec.value()).context("Could not resolve " + launcher.dir().string());

  // Concurrent callers for one directory wait here up to lock_wait, so only one of them goes on to
  // launch.
  QH_TRY_ASSIGN(start_lock,
                wait_lock_file(dir / "scheduler-start.lock", limits.lock_wait,
                               LockFileMessages{"Scheduler start lock must be a regular file",
                                                "Another scheduler startup is still in progress"}));

  // Asked after taking the lock, so a scheduler started by the previous lock holder is found
  // instead of being launched a second time.
  auto running = scheduler_control_request(launcher.data_home(), dir, ControlRequest{ControlRequest::Status{}});
  if (running.ok()) {
    // A scheduler that answers but is not running makes its message the error, and nothing is
    // started.
    if (running.value().running) return std::move(running).value();
    return AppError(running.value().message);
  }
  log_record(LogLevel::Debug, "no scheduler answers for " + dir.string() + ", starting one: " +
                                  running.error().to_string());

  const fs::path log_path = dir / "scheduler-start.log";
  QH_TRY_ASSIGN(log, open_start_log(log_path));
  ChildCommand command(launcher.executable().string());
  apply_worker_environment(command);
  command.arg("--quillhart-scheduler").arg(dir.string());
  command.stdout_mode(Stdio::Null).stderr_fd(log.get());
  // Filled by `ready` on its successful poll. The Ready case reads it.
  std::optional<SchedulerStatus> answered;
  const auto ready = [&] {
    auto status = scheduler_control_request(launcher.data_home(), dir, ControlRequest{ControlRequest::Status{}});
    if (!status.ok() || !status.value().running) return false;
    answered = std::move(status).value();
    return true;
  };
  const ServerStartLimits wait_limits{limits.readiness, std::nullopt, kReadinessPoll};
  auto started = start_server_and_wait(std::move(command), ready, wait_limits);
  if (!started.ok()) return std::move(started).error().context("Could not start the background scheduler");
  // Closes this process's descriptor for the log before the log may be read back.
  log.reset();
  switch (started->kind) {
    case ServerStartOutcome::Kind::Ready:
      return std::move(*answered);
    case ServerStartOutcome::Kind::Exited: {
      QH_TRY_ASSIGN(text, start_log_text(log_path));
      // A missing status shows as "exit status: 0".
      return AppError("Scheduler exited (" + exit_status_text(started->exit_status.value_or(0)) + "): " + text);
    }
    case ServerStartOutcome::Kind::TimedOut:
      // Falls through to the readiness error, which names the log to inspect.
      break;
  }
  return AppError("Scheduler startup has not confirmed readiness; inspect " + log_path.string());
}

}  // namespace

// The result is returned unchanged. Only the launcher's last start error depends on it.
Result<SchedulerStatus> scheduler_ensure_started(SchedulerLauncher& launcher, const SchedulerStartLimits& limits) {
  auto outcome = start_scheduler(launcher, limits);
  if (outcome.ok()) {
    launcher.set_last_start_error(std::nullopt);
  } else {
    launcher.set_last_start_error("Background scheduler unavailable: " + outcome.error().to_string());
  }
  return outcome;
}

}  // namespace qh
