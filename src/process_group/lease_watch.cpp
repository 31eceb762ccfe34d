#include "process_group/lease_watch.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "logging/log_macros.h"
#include "platform/termination_cleanup.h"

namespace qh {

namespace {

// The stop flag of this process's worker: it lives as long as the process,
// so that a signal handler may raise it at any time.
std::atomic<bool> g_lease_worker_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "raised from a signal handler");

extern "C" void lease_worker_on_stop_signal(int) { g_lease_worker_stop.store(true, std::memory_order_release); }

void lease_watch_start(int fd, StopFlag flag) {
  std::thread([flag = std::move(flag), fd] {
    char buf[64];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    flag->store(true, std::memory_order_release);
  }).detach();
}

}  // namespace

StopFlag spawn_lease_watch_thread_on(int fd) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  lease_watch_start(fd, flag);
  return flag;
}

StopFlag spawn_lease_watch_thread() {
  // Not owned: the flag is the process's own.
  StopFlag flag(StopFlag(), &g_lease_worker_stop);
  struct sigaction action {};
  action.sa_handler = lease_worker_on_stop_signal;
  sigemptyset(&action.sa_mask);
  // Reads and writes in progress go on; the work sees the flag at its next look.
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    // Without the handler the signal ends the worker as before; its lease
    // still tells it of a scheduler that stops.
    if (Status changed = platform::change_signal_action(sig, action); !changed.ok()) {
      QH_LOG_DEBUG("worker keeps the default action of signal {}: {}", sig, changed.error().to_string());
    }
  }
  lease_watch_start(STDIN_FILENO, flag);
  return flag;
}

}  // namespace qh
