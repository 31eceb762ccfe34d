/*
 * Holds the attach connection's socket for writers that may run before it arrives, and runs a loop
 * that reports the terminal size through it. put stores a descriptor and wakes every waiter. send
 * waits a bounded time for a descriptor, writes one request and drops the descriptor after a
 * failed write, so later sends wait for the next put.
 */
#include "daemon/attach_slot.h"

#include <thread>

#include "daemon/frame.h"
#include "logging/logging.h"

namespace qh {

void AttachConnectionSlot::put(UniqueFd fd) {
  {
    std::lock_guard lock(mutex_);
    fd_ = std::move(fd);
  }
  filled_.notify_all();
}

bool AttachConnectionSlot::send(const Request& request, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // Returns false on timeout without writing. The lock is held through the write, so requests from
  // different threads never interleave on the socket.
  if (!filled_.wait_for(lock, wait, [&] { return fd_.valid(); })) return false;
  Status written = daemon_write_request(fd_.get(), request);
  if (written.ok()) return true;
  log_record(LogLevel::Debug, "attach: a request was lost: " + written.error().to_string());
  fd_.reset();
  return false;
}

void attach_watch_terminal_size(std::string session_id, std::shared_ptr<AttachConnectionSlot> slot,
                                std::shared_ptr<std::atomic<bool>> stop, int terminal_fd,
                                platform::WindowSize size) {
  auto resize = [&](platform::WindowSize s) { return slot->send(request::Resize{session_id, s.cols, s.rows}); };
  // With 40 rows this sends 39 and then 40. The rows > 0 test keeps 0 - 1 from wrapping to 65535,
  // and any failed send ends the watcher.
  if (size.rows > 0 && !resize({size.cols, static_cast<uint16_t>(size.rows - 1)})) return;
  if (stop->load() || !resize(size)) return;
  while (!stop->load()) {
    std::this_thread::sleep_for(kAttachSizePoll);
    if (stop->load()) return;
    auto now = platform::terminal_window_size(terminal_fd);
    if (!now.ok()) return;
    // The size is read every kAttachSizePoll and sent only when it differs from the last size
    // sent; a failed read ends the loop.
    if (*now == size) continue;
    if (!resize(*now)) return;
    size = *now;
  }
}

}  // namespace qh
