#include "process_group/lease_watch.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace qh {

StopFlag spawn_lease_watch_thread_on(int fd) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::thread([flag, fd] {
    char buf[64];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    flag->store(true, std::memory_order_release);
  }).detach();
  return flag;
}

StopFlag spawn_lease_watch_thread() { return spawn_lease_watch_thread_on(STDIN_FILENO); }

}  // namespace qh
