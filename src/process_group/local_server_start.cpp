#include "process_group/local_server_start.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "logging/logging.h"
#include "process_group/child_command.h"
#include "process_group/child_process.h"

namespace qh {

namespace {

constexpr std::chrono::milliseconds kFirstProbePause{5};

// What the reaper thread tells the waiting one.
struct ExitNotice {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<int> status;
  bool ended = false;
};

// Reaps the child on a thread of its own, so that it never lingers as a
// zombie however the wait ends; false when no thread could be started (the
// child is then left to whoever reaps it later).
bool reap_in_background(ChildProcess child, const std::shared_ptr<ExitNotice>& notice) {
  try {
    std::thread([child = std::move(child), notice]() mutable {
      auto status = child.wait();
      {
        std::lock_guard lock(notice->mutex);
        if (status.ok()) notice->status = *status;
        notice->ended = true;
      }
      notice->changed.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    log_record(LogLevel::Debug, fmt::format("could not start the reaper of a started server: {}", e.what()));
    return false;
  }
}

}  // namespace

Result<ServerStartOutcome> start_server_and_wait(ChildCommand command, const std::function<bool()>& ready,
                                                 const ServerStartLimits& limits) {
  command.stdin_mode(Stdio::Null).grouping(ProcessGrouping::NewSession);
  QH_TRY_ASSIGN(child, command.spawn());
  const long pid = child.pid();
  auto notice = std::make_shared<ExitNotice>();
  (void)reap_in_background(std::move(child), notice);

  const auto start = std::chrono::steady_clock::now();
  auto pause = std::min(kFirstProbePause, limits.probe_interval);
  for (;;) {
    if (ready()) return ServerStartOutcome{ServerStartOutcome::Kind::Ready, std::nullopt, pid};
    std::unique_lock lock(notice->mutex);
    const auto waited = std::chrono::steady_clock::now() - start;
    if (notice->ended) {
      if (!limits.after_exit || waited >= *limits.after_exit) {
        return ServerStartOutcome{ServerStartOutcome::Kind::Exited, notice->status, pid};
      }
    } else if (waited >= limits.while_running) {
      return ServerStartOutcome{ServerStartOutcome::Kind::TimedOut, std::nullopt, pid};
    }
    // An exit wakes the wait at once; otherwise the next probe comes after
    // the pause.
    const bool was_ended = notice->ended;
    notice->changed.wait_for(lock, pause, [&] { return notice->ended != was_ended; });
    pause = std::min(pause * 2, limits.probe_interval);
  }
}

}  // namespace qh
