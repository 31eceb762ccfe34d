/*
 * Runs a tiny Unix-socket server for tests on one background thread that accepts connections and
 * hands each to a serve callback, one at a time. A self-pipe stops everything: the destructor
 * writes one byte and never drains it. From then on the accept loop and every read or write helper
 * poll that pipe end alongside their socket and give up. Held connections are closed only after
 * the thread is joined.
 */
#include "support/accept_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace qh::test {

int listen_unix_socket(const std::filesystem::path& path) {
  sockaddr_un addr{};
  // The zeroed address must keep a final NUL in sun_path, so a path as long as the field is
  // rejected.
  if (path.native().size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  addr.sun_family = AF_UNIX;
  ::unlink(path.c_str());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("bind " + path.string());
  }
  return fd;
}

AcceptLoop::AcceptLoop(int listen_fd, Serve serve)
    : listen_fd_(listen_fd), serve_(std::move(serve)) {
  // The constructor throws here, so no destructor runs; the listening socket it took must be
  // closed by hand.
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("pipe");
  }
  // Started last, once the wake pipe and serve callback are ready for the thread to use.
  thread_ = std::thread([this] { run(); });
}

AcceptLoop::~AcceptLoop() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  for (int fd : held_) ::close(fd);
}

bool AcceptLoop::read_until(int conn, std::string& pending, std::string_view delimiter,
                            std::chrono::milliseconds wait) {
  return read_while(conn, pending, [&] { return pending.find(delimiter) == std::string::npos; }, wait);
}

bool AcceptLoop::read_at_least(int conn, std::string& pending, size_t size, std::chrono::milliseconds wait) {
  return read_while(conn, pending, [&] { return pending.size() < size; }, wait);
}

bool AcceptLoop::read_while(int conn, std::string& pending, const std::function<bool()>& more,
                            std::chrono::milliseconds wait) {
  char buf[4096];
  while (more()) {
    pollfd p[2] = {{conn, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Gives up on timeout, on a poll error, or once the wake pipe is readable; the wait is
    // converted to poll's int milliseconds.
    if (::poll(p, 2, static_cast<int>(wait.count())) <= 0 || p[1].revents != 0) return false;
    const ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool AcceptLoop::write_all(int conn, std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd p[2] = {{conn, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
    // Waits with no timeout for room to write; only the wake pipe or an error ends the wait early.
    if (::poll(p, 2, -1) <= 0 || p[1].revents != 0) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test process.
    const ssize_t n = ::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void AcceptLoop::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A failed poll, e.g. one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // serve runs on this thread, so the next accept waits until it returns; a failed accept is
    // skipped.
    if (conn >= 0) serve_(*this, conn);
  }
}

}  // namespace qh::test
