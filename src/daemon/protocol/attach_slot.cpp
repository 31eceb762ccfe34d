/*
 * Implements the attach command's shared write slot. One mutex guards the current connection and
 * the closed and hung-up flags, and a condition variable wakes waiting senders whenever put, close
 * or hang_up changes them. The terminal-size watcher sends through the slot, so a send made during
 * a reconnect waits for the next put instead of failing. Once the slot is closed, every send
 * returns false at once.
 */
#include "daemon/protocol/attach_slot.h"

#include "core/unix_socket.h"
#include "daemon/protocol/frame.h"
#include "logging/log_macros.h"

namespace qh {

namespace {

// Sleeps for `pause` unless `stop` is requested first. Whether it was.
bool attach_pause_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds pause) {
  // This mutex and condition variable are local and nothing ever notifies them, so the wait ends
  // only on the time-out or on the stop token's own wake-up.
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate is always false, so wait_for returns false both on a time-out and on a stop; the
  // stop_requested check is what tells the two apart.
  return woken.wait_for(lock, stop, pause, [] { return false; }) || stop.stop_requested();
}

void hang_up_attach_connection(const UniqueFd& fd) {
  if (!fd) return;
  Status ended = socket_hang_up(fd.get());
  if (!ended.ok()) QH_LOG_DEBUG("attach: the connection was not ended: {}", ended.error().to_string());
}

}  // namespace

void AttachConnectionSlot::put(UniqueFd fd) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      // Only after hang_up is a late connection ended in both directions; after a plain close it
      // is simply dropped when `fd` goes out of scope.
      if (hung_up_) hang_up_attach_connection(fd);
      return;
    }
    fd_ = std::move(fd);
  }
  filled_.notify_all();
}

void AttachConnectionSlot::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    fd_.reset();
  }
  filled_.notify_all();
}

void AttachConnectionSlot::hang_up() {
  {
    std::lock_guard lock(mutex_);
    hang_up_attach_connection(fd_);
    hung_up_ = true;
    closed_ = true;
    fd_.reset();
  }
  filled_.notify_all();
}

bool AttachConnectionSlot::send(const Request& request, std::stop_token stop, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // Waits under the lock for a connection or a close, and fails on a time-out, a stop or a close.
  // The write also holds the lock, so requests from two threads never interleave on the socket.
  if (!filled_.wait_for(lock, stop, wait, [&] { return closed_ || fd_.valid(); }) || closed_) return false;
  Status written = daemon_write_request(fd_.get(), request);
  if (written.ok()) return true;
  QH_LOG_DEBUG("attach: a request was lost: {}", written.error().to_string());
  // Emptying the slot makes later sends wait for the next put instead of writing again on a broken
  // connection.
  fd_.reset();
  return false;
}

void attach_watch_terminal_size(std::stop_token stop, std::string session_id,
                                std::shared_ptr<AttachConnectionSlot> slot, int terminal_fd,
                                platform::WindowSize size) {
  auto resize = [&](platform::WindowSize s) {
    return slot->send(request::Resize{session_id, s.cols, s.rows}, stop);
  };
  // With rows at 0, subtracting one would wrap the uint16_t around, so the shrunken first resize
  // is skipped.
  if (size.rows > 0 && !resize({size.cols, static_cast<uint16_t>(size.rows - 1)})) return;
  if (stop.stop_requested() || !resize(size)) return;
  while (!attach_pause_unless_stopped(stop, kAttachSizePoll)) {
    auto now = platform::terminal_window_size(terminal_fd);
    if (!now.ok()) return;
    // An unchanged size sends nothing, so only changes reach the daemon.
    if (*now == size) continue;
    if (!resize(*now)) return;
    size = *now;
  }
}

}  // namespace qh
