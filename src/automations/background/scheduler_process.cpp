/*
 * Runs the scheduler process: scheduler_main checks the store, starts the runner thread, waits for
 * it to report running, then binds the control socket and serves it on the calling thread until
 * the runner stops, and finally stops the runner and removes the socket file.
 * run_scheduler_in_foreground wraps it with SIGTERM and SIGINT handlers that raise a process-wide
 * flag, passed in as the external stop, and restores the previous handlers afterwards. Every
 * failure after the runner starts calls runner_request_stop before returning.
 */
#include "automations/background/scheduler_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "automations/background/control_server.h"
#include "automations/background/scheduler_socket.h"
#include "core/random.h"
#include "core/local_server.h"
#include "platform/termination_cleanup.h"
#include "process_group/child_env.h"
#include "task_store/task_store.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// How often the start-up wait reads the status.
constexpr std::chrono::milliseconds kStartupPoll{20};

// Waits for the runner to report running. Nothing: it runs; success: the
// external flag asked for a stop first; an error: it failed or took too long
// (the runner has been stopped and joined).
std::optional<Status> wait_for_runner(RunnerState& state, const SchedulerProcessOptions& options,
                                      std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const SchedulerStatus status = runner_status_snapshot(state);
    if (status.running) return std::nullopt;
    if (options.external_stop != nullptr && options.external_stop->load(std::memory_order_acquire)) {
      runner_request_stop(state);
      return ok_status();
    }
    // A failure is recognised by the substring "unavailable", which both the runner's failure
    // message and the poisoned-status snapshot contain.
    if (status.message.find("unavailable") != std::string::npos ||
        std::chrono::steady_clock::now() >= deadline) {
      // The message as it stood: the stopped runner may since have put its
      // own in place.
      runner_request_stop(state);
      return Status(AppError(status.message));
    }
    std::this_thread::sleep_for(kStartupPoll);
  }
}

Result<LocalListener> bind_endpoint(const fs::path& path) {
  LocalBindOptions options;
  options.refused_message = "Refusing to replace an unsafe scheduler endpoint";
  return local_server_bind(path, options);
}

// The process-wide state of the foreground run's signal handling.
std::atomic<bool> g_signal_flag{false};
// Set while one foreground run holds the signal handlers; a second run is refused instead of
// replacing them.
std::atomic<bool> g_handlers_owned{false};

// The handler only stores the flag; the start-up wait and the control server read it.
extern "C" void on_stop_signal(int) { g_signal_flag.store(true, std::memory_order_release); }

}  // namespace

Status scheduler_main(const fs::path& data_home, const fs::path& dir, const SchedulerProcessOptions& options) {
  {
    // Opened and closed at once in its own scope, so a store that cannot be opened fails before
    // any thread starts.
    QH_TRY_ASSIGN(store, task_store_open_at(dir));
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(dir, ec);
  if (ec) return AppError::from_errno(ec.value()).context("Could not resolve " + dir.string());
  QH_TRY_ASSIGN(executable, locate_own_executable(std::nullopt));

  // Each run gets a fresh random owner token.
  auto state = runner_state_new(canonical, executable.string(), uuid_v4(), options.loop_limits);
  // Taken before the thread starts, so the limit covers the runner's whole start-up.
  const auto deadline = std::chrono::steady_clock::now() + options.startup_limit;
  runner_thread_start(state);
  // Nothing means running; a stop or failure during start-up is returned with the runner already
  // joined.
  if (auto ended = wait_for_runner(*state, options, deadline)) return std::move(*ended);

  auto path = scheduler_socket_path(data_home, canonical);
  if (!path.ok()) {
    runner_request_stop(*state);
    return std::move(path).error();
  }
  auto bound = bind_endpoint(path.value());
  if (!bound.ok()) {
    runner_request_stop(*state);
    return std::move(bound).error();
  }
  std::atomic<bool> stop_requested{false};
  Status served = serve_scheduler_control(*state, bound.value().fd(), stop_requested, options.external_stop,
                                          options.status_out);
  // Stops and joins the runner however serving ended, before the socket is closed and its file
  // removed.
  runner_request_stop(*state);
  bound.value().close();
  bound.value().remove_socket_file();
  return served;
}

Status run_scheduler_in_foreground(const fs::path& data_home, const fs::path& dir, std::ostream& status_out,
                                   SchedulerProcessOptions options) {
  bool expected = false;
  if (!g_handlers_owned.compare_exchange_strong(expected, true)) {
    return AppError("A foreground scheduler already owns the process signal handlers");
  }
  // Reset so a signal left from an earlier foreground run does not stop this one.
  g_signal_flag.store(false, std::memory_order_release);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction previous_term {};
  struct sigaction previous_int {};
  if (Status changed = platform::change_signal_action(SIGTERM, action, &previous_term); !changed.ok()) {
    g_handlers_owned.store(false);
    return AppError::from_errno(changed.error().os_error(), "Could not install foreground scheduler signal handlers");
  }
  if (Status changed = platform::change_signal_action(SIGINT, action, &previous_int); !changed.ok()) {
    (void)platform::change_signal_action(SIGTERM, previous_term);
    g_handlers_owned.store(false);
    return AppError::from_errno(changed.error().os_error(), "Could not install foreground scheduler signal handlers");
  }
  options.external_stop = &g_signal_flag;
  options.status_out = &status_out;
  Status result = scheduler_main(data_home, dir, options);
  (void)platform::change_signal_action(SIGINT, previous_int);
  (void)platform::change_signal_action(SIGTERM, previous_term);
  // Released only after both handlers are restored, so the next foreground run sees the previous
  // handlers as it left them.
  g_handlers_owned.store(false);
  return result;
}

}  // namespace qh
