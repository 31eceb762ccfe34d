/*
 * Collects the names created in, or moved into, one folder, read from a non-blocking inotify
 * descriptor. Names read but not yet checked wait in unseen_. Each name is therefore offered to
 * exactly one wait_created call and then dropped, whether or not it matched.
 */
#include "support/dir_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace qh::test {

DirWatch::DirWatch(const std::filesystem::path& dir) {
  // Non-blocking, so read returns EAGAIN instead of waiting. poll does the waiting, bounded by the
  // time left.
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0) throw std::runtime_error(std::string("inotify_init1: ") + std::strerror(errno));
  // IN_MOVED_TO is watched too, so a file written elsewhere and then renamed into the folder also
  // counts as created.
  if (::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    // errno is saved first, because close may overwrite it before the message is built.
    const int err = errno;
    ::close(fd_);
    throw std::runtime_error("inotify_add_watch " + dir.string() + ": " + std::strerror(err));
  }
}

DirWatch::~DirWatch() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> DirWatch::wait_created(const std::function<bool(std::string_view name)>& match,
                                                  std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  alignas(struct inotify_event) char buf[16 * 1024];
  for (;;) {
    // Names queued by earlier reads are checked before reading again. A name that does not match
    // is dropped, not requeued.
    while (!unseen_.empty()) {
      std::string name = std::move(unseen_.front());
      unseen_.pop_front();
      if (match(name)) return name;
    }
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buf + at);
        // Each event is a header followed by len bytes of padded name, so the offset advances by
        // both. Events with len 0 carry no name and are skipped.
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        if (event->len > 0) unseen_.emplace_back(event->name);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::nullopt;
    // The remaining time is recomputed every round, so an early wakeup only waits for what is
    // left. Zero or less ends the wait with nothing.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    struct pollfd p {fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return std::nullopt;
  }
}

}  // namespace qh::test
