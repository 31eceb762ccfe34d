#include "daemon/daemon_start.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unique_fd.h"
#include "daemon/daemon_client.h"
#include "daemon/daemon_files.h"
#include "logging/logging.h"
#include "process_group/child_command.h"
#include "process_group/child_process.h"

namespace qh {

namespace {

bool daemon_answers(const DaemonPaths& paths) { return daemon_connect(paths).ok(); }

}  // namespace

Result<bool> connect_or_start_daemon(const DaemonPaths& paths, const std::filesystem::path& program,
                                     const std::vector<std::string>& args) {
  auto first = daemon_connect(paths);
  if (first.ok()) return false;
  if (!first.error().is_daemon_error(DaemonError::Kind::NotRunning)) return std::move(first).error();
  QH_TRY_STATUS(daemon_prepare_dir(paths));
  UniqueFd log(::open(paths.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!log) return AppError::from_errno(errno);

  ChildCommand command(program.string());
  command.args(args).stdin_mode(Stdio::Null).stdout_fd(log.get()).stderr_fd(log.get()).grouping(
      ProcessGrouping::NewSession);
  auto started = command.spawn();
  if (!started.ok()) return std::move(started).error().context("could not start quillhart daemon");
  log.reset();

  // The child is reaped by a thread of its own, which also tells the wait
  // below whether it is still there.
  auto exited = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([child = std::move(started).value(), exited]() mutable {
      (void)child.wait();
      exited->store(true);
    }).detach();
  } catch (const std::system_error& e) {
    log_record(LogLevel::Debug, fmt::format("could not start the daemon's reaper: {}", e.what()));
  }

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (daemon_answers(paths)) return true;
    const auto waited = std::chrono::steady_clock::now() - start;
    const auto limit = exited->load() ? std::chrono::nanoseconds(kDaemonStartWait)
                                      : std::chrono::nanoseconds(kDaemonStartWaitAlive);
    if (waited >= limit) break;
    std::this_thread::sleep_for(kDaemonStartRetry);
  }
  return AppError(fmt::format("daemon did not start; see {}", display_path(paths.log)));
}

}  // namespace qh
