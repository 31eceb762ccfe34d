/*
 * Sets up the server side of the program's stream sockets and runs the loop that accepts
 * connections on them. local_server_bind checks that the path fits a socket address, then has
 * local_server_clear_stale inspect the path with lstat and a probe connect, removing only an
 * unused socket of the owner. It then binds and records the new file's device and inode so that
 * remove_socket_file later deletes only that file. local_server_accept_loop polls the listener and
 * an optional stop descriptor, asking hooks.check before each wait and after each accept before
 * handing the connection to hooks.serve. Refusals carry a LocalBindRefusal payload that
 * local_bind_refusal reads back.
 */
#include "core/local_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"
#include "core/unix_socket.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// The payload is what local_bind_refusal later recovers from the error.
AppError refused(LocalBindRefusal why, std::string message) {
  return AppError(std::move(message)).with_payload(why);
}

// The mode comes from lstat, so a link at the path is named as a link and not as its target.
std::string_view file_kind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file of an unknown type";
}

AppError server_running(const fs::path& path) {
  return refused(LocalBindRefusal::ServerRunning, fmt::format("a server already listens on {}", display_path(path)));
}

// Serves up to `limit` connections already pending on the non-blocking
// listener, never waiting for one.
Status serve_pending(int listener, size_t limit, const AcceptLoopHooks& hooks) {
  // An aborted connection still counts toward `limit`, so a stream of them cannot stretch the
  // drain. EAGAIN ends it quietly, and any other failure is reported and also ends it with
  // success.
  for (size_t tried = 0; tried < limit; ++tried) {
    auto accepted = local_server_accept(listener);
    if (!accepted.ok()) {
      const int err = accepted.error().os_error();
      if (err == ECONNABORTED) continue;
      if (err != EAGAIN && err != EWOULDBLOCK && hooks.accept_failed) hooks.accept_failed(accepted.error());
      return ok_status();
    }
    // Returning here destroys the accepted descriptor, closing that connection unserved.
    if (hooks.check) {
      if (auto end = hooks.check()) return std::move(*end);
    }
    QH_TRY_STATUS(hooks.serve(std::move(accepted).value()));
  }
  return ok_status();
}

}  // namespace

Status local_server_clear_stale(const fs::path& path, const LocalBindOptions& options) {
  const uid_t owner = options.owner.value_or(::geteuid());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok_status();
    return AppError::from_errno(errno, fmt::format("could not examine {}", display_path(path)));
  }
  // Anything other than a socket of `owner` is refused before any connect or unlink, so such a
  // file is never touched.
  if (!S_ISSOCK(st.st_mode) || st.st_uid != owner) {
    const std::string what =
        S_ISSOCK(st.st_mode) ? std::string("a socket of another user") : std::string(file_kind(st.st_mode));
    if (!options.refused_message.empty()) return refused(LocalBindRefusal::NotOwnSocket, options.refused_message);
    return refused(LocalBindRefusal::NotOwnSocket, fmt::format("refusing to replace {}: it is {}",
                                                               display_path(path), what));
  }
  // A successful connect means a live server accepts there.
  auto live = unix_stream_connect(path);
  if (live.ok()) return server_running(path);
  // A full backlog still means somebody listens.
  const int err = live.error().os_error();
  if (err == EAGAIN) return server_running(path);
  // ECONNREFUSED means nobody listens, and ENOENT means the file vanished after lstat. Any other
  // error is passed on without removing anything.
  if (err != ECONNREFUSED && err != ENOENT) return std::move(live).error();
  // ENOENT is tolerated because another process may have removed the file first.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return AppError::from_errno(errno, fmt::format("could not remove {}", display_path(path)));
  }
  return ok_status();
}

std::optional<LocalBindRefusal> local_bind_refusal(const AppError& error) {
  const LocalBindRefusal* why = error.payload<LocalBindRefusal>();
  return why ? std::optional<LocalBindRefusal>(*why) : std::nullopt;
}

Status local_socket_dir_ensure(const fs::path& dir, uid_t owner, const std::string& refused_message) {
  // EEXIST is not an error, since an existing entry is checked below like a new one.
  if (Status made = create_new_private_dir(dir); !made.ok() && made.error().os_error() != EEXIST) {
    return AppError::from_errno(made.error().os_error());
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return AppError::from_errno(errno);
  // The mask keeps the setuid, setgid and sticky bits, so a mode of 01700 is refused. Because of
  // lstat, a link to a directory fails the S_ISDIR test.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || st.st_uid != owner) {
    if (!refused_message.empty()) return AppError(refused_message);
    return AppError(fmt::format("{} must be a private directory owned by this user", display_path(dir)));
  }
  return ok_status();
}

Result<fs::path> local_socket_dir_choose(const LocalSocketDirChoice& choice) {
  const auto pass_over = [&](const fs::path& dir, const AppError& why) {
    if (choice.passed_over) choice.passed_over(dir, why);
  };
  Status preferred = local_socket_dir_ensure(choice.preferred, choice.owner, choice.refused_message);
  if (preferred.ok()) return choice.preferred;
  // The owner's own directory stays the one even while it is refused: the
  // owner can put it right, and no server and client part ways over a mode.
  struct stat st {};
  // If the preferred path exists and belongs to the owner, its error is returned without trying
  // any fallback. A missing path, or one owned by another user, moves on to the fallbacks.
  if (::lstat(choice.preferred.c_str(), &st) == 0 && st.st_uid == choice.owner) return std::move(preferred).error();
  pass_over(choice.preferred, preferred.error());
  for (const fs::path& dir : choice.fallbacks) {
    // The length is counted in bytes of the native path. With max_length 100, a 101-byte directory
    // is passed over and never created.
    if (dir.native().size() > choice.max_length) {
      pass_over(dir, AppError::from_errno(ENAMETOOLONG));
      continue;
    }
    Status ensured = local_socket_dir_ensure(dir, choice.owner, choice.refused_message);
    if (ensured.ok()) return dir;
    pass_over(dir, ensured.error());
  }
  return std::move(preferred).error();
}

void LocalListener::remove_socket_file() {
  // Closing first matters: while this socket is open, the probe below would be accepted and the
  // file would never be removed.
  fd_.reset();
  if (path_.empty()) return;
  struct stat st {};
  // A different device or inode means a successor replaced the file, so it is left in place.
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_dev != dev_ || st.st_ino != ino_) return;
  auto probe = unix_stream_connect(path_);
  // Only a refused connection proves that nobody listens; a success or a full backlog leaves the
  // file alone.
  if (probe.ok() || probe.error().os_error() != ECONNREFUSED) return;
  (void)::unlink(path_.c_str());
}

Result<LocalListener> local_server_bind(const fs::path& path, const LocalBindOptions& options) {
  struct sockaddr_un addr {};
  // This runs first so that a path that is too long or holds a NUL byte fails before anything at
  // the path is touched.
  QH_TRY_STATUS(unix_socket_address(path, addr));
  QH_TRY_STATUS(local_server_clear_stale(path, options));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return AppError::from_errno(errno);
  if (::bind(fd.get(), reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0) {
    // Another server bound the path after it was cleared.
    if (errno == EADDRINUSE) return server_running(path);
    return AppError::from_errno(errno);
  }
  struct stat st {};
  // This records the identity of the file that bind just created, for remove_socket_file.
  if (::lstat(path.c_str(), &st) != 0) return AppError::from_errno(errno);
  LocalListener listener(std::move(fd), path, st.st_dev, st.st_ino);
  // From here on a failure takes the new socket file away again.
  const auto undo = [&](int err) {
    listener.remove_socket_file();
    return AppError::from_errno(err);
  };
  // Until this call, the file has whatever mode bind gave it.
  if (::chmod(path.c_str(), options.mode) != 0) return undo(errno);
  // A negative backlog asks for the system's largest.
  if (::listen(listener.fd(), -1) != 0) return undo(errno);
  return listener;
}

Result<UniqueFd> tcp_server_listen(const SocketAddress& address, int backlog) {
  struct sockaddr_storage native {};
  const socklen_t length = socket_address_to_native(address, native);
  UniqueFd fd(::socket(native.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return AppError::from_errno(errno);
  const int on = 1;
  // The calls short-circuit, so the errno reported is that of the first call that failed.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const struct sockaddr*>(&native), length) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    return AppError::from_errno(errno);
  }
  return fd;
}

Result<AcceptedConnection> local_server_accept(int listener) {
  for (;;) {
    struct sockaddr_storage peer {};
    socklen_t length = sizeof peer;
    // No SOCK_NONBLOCK flag is given, so the accepted socket is blocking even though the listener
    // is not.
    const int fd = ::accept4(listener, reinterpret_cast<struct sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd >= 0) return AcceptedConnection{UniqueFd(fd), socket_address_from_native(peer, length)};
    if (errno == EINTR) continue;
    return AppError::from_errno(errno);
  }
}

Status local_server_accept_loop(int listener, const AcceptLoopOptions& options, const AcceptLoopHooks& hooks) {
  // The stop slot is passed to poll only when stop_fd is set.
  struct pollfd fds[2] = {{listener, POLLIN, 0}, {options.stop_fd, POLLIN, 0}};
  const nfds_t count = options.stop_fd >= 0 ? 2 : 1;
  // A missing tick becomes -1, and poll then waits without a timeout.
  const int timeout = options.tick ? static_cast<int>(options.tick->count()) : -1;
  for (;;) {
    if (hooks.check) {
      if (auto end = hooks.check()) return std::move(*end);
    }
    fds[0].revents = fds[1].revents = 0;
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return AppError::from_errno(errno, "could not wait for connections");
    }
    // The stop descriptor is checked before the listener, so when both are ready the stop wins.
    // Any revents counts, hangup and error included.
    if (count == 2 && fds[1].revents != 0) return serve_pending(listener, options.serve_pending_on_stop, hooks);
    // A timeout only brings the loop back to hooks.check.
    if (ready == 0) continue;
    auto accepted = local_server_accept(listener);
    if (!accepted.ok()) {
      const int err = accepted.error().os_error();
      // Nothing pending after all (the peer gave up), or a connection that
      // was aborted before it could be taken.
      if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
      // Without a pause the failure ends the loop, and accept_failed is not called.
      if (!options.failure_pause) return std::move(accepted).error();
      if (hooks.accept_failed) hooks.accept_failed(accepted.error());
      std::this_thread::sleep_for(*options.failure_pause);
      continue;
    }
    if (hooks.check) {
      if (auto end = hooks.check()) return std::move(*end);
    }
    QH_TRY_STATUS(hooks.serve(std::move(accepted).value()));
  }
}

}  // namespace qh
