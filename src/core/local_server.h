#pragma once
// The server side of the program's stream sockets, shared by every server
// (each keeps its own wire format): the private directory local sockets live
// in, binding a socket path without ever taking it from a live server or from
// something that is not this user's socket, listening on a TCP address, and
// the loop that accepts connections on either and hands them to the server's
// handler.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/socket_address.h"
#include "core/unique_fd.h"

namespace qh {

// Why binding refused to touch what is at the socket path; attached to the
// error as its payload (AppError::payload<LocalBindRefusal>()).
enum class LocalBindRefusal {
  ServerRunning,  // a server accepts connections there
  NotOwnSocket,   // a file of another type, or another user's socket
};

// The refusal an error carries, if any.
std::optional<LocalBindRefusal> local_bind_refusal(const AppError& error);

// Creates `dir` (mode 0700, not its parents) when missing and checks it
// without following a link: a directory with permission bits exactly 0700
// owned by `owner`. Anything else fails with `refused_message` (empty: "{dir}
// must be a private directory owned by this user"). Other creation failures
// are the system's.
Status local_socket_dir_ensure(const std::filesystem::path& dir, uid_t owner, const std::string& refused_message = {});

// Where the sockets of one user go when their usual, well-known directory
// may have been taken: another user can create a fixed name under /tmp
// first, and the sticky /tmp then keeps its owner from removing it.
struct LocalSocketDirChoice {
  // The usual directory: taken when nothing is there (it is then created)
  // or when it is `owner`'s own (then checked as local_socket_dir_ensure
  // does, and refused the same way: its owner can mend it).
  std::filesystem::path preferred;
  // Private places of the owner tried in order when the preferred one is
  // another user's, or cannot be made: the first that local_socket_dir_ensure
  // accepts and that is at most `max_length` bytes long is taken.
  std::vector<std::filesystem::path> fallbacks;
  size_t max_length = 0;
  uid_t owner = 0;
  // The refusal's text, as for local_socket_dir_ensure.
  std::string refused_message;
  // Told of each directory passed over and why.
  std::function<void(const std::filesystem::path&, const AppError&)> passed_over;
};

// The directory `choice` settles on, existing and private. With no usable
// fallback, the preferred directory's own failure is the error. A server and
// its clients that make the same choice find one another.
Result<std::filesystem::path> local_socket_dir_choose(const LocalSocketDirChoice& choice);

struct LocalBindOptions {
  // Whose socket a stale one must be to be removed; nothing means the
  // effective user of this process.
  std::optional<uid_t> owner;
  // The error text when the path holds anything but a socket of `owner`;
  // empty: "refusing to replace {path}: {what is there}".
  std::string refused_message;
  // Permission bits the socket file gets once bound.
  mode_t mode = 0600;
};

// A bound, listening socket (close-on-exec, non-blocking) and the identity
// of the socket file it made. Dropping it closes the socket; the file stays
// until remove_socket_file.
class LocalListener {
 public:
  LocalListener() = default;
  LocalListener(UniqueFd fd, std::filesystem::path path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // Closes the socket.
  void close() { fd_.reset(); }
  // Closes the socket and removes the socket file, but only while it is
  // still the one bound here and nobody accepts on it: a successor's socket
  // (which may even have been given the same file number) is never taken
  // away.
  void remove_socket_file();

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Binds a Unix stream socket at `path` and listens with the largest backlog
// the system allows. Whatever is at the path first: nothing is fine; a socket
// of the owner that nobody accepts on (left by a server that died) is
// removed; a socket somebody accepts on is left alone and fails with
// "a server already listens on {path}" (ServerRunning, as is losing a race
// to bind); any other file type, a symbolic link included, and another
// user's socket fail with the refused message (NotOwnSocket), untouched. A
// path that does not fit a socket address fails with ENAMETOOLONG (one
// holding a NUL byte with EINVAL) before anything is done; other failures
// are the system's.
Result<LocalListener> local_server_bind(const std::filesystem::path& path, const LocalBindOptions& options = {});

// The first step of local_server_bind alone, for a server that wants to know
// the path is free before it writes the files its clients read first.
Status local_server_clear_stale(const std::filesystem::path& path, const LocalBindOptions& options = {});

// A close-on-exec, non-blocking stream socket of the address's family,
// address reuse on, bound to `address` and listening with `backlog`. Fails
// with the system's error (the address in use, say).
Result<UniqueFd> tcp_server_listen(const SocketAddress& address, int backlog);

// One connection taken from a listener, and the peer's address when the
// listener is a TCP one (nothing on a Unix socket).
struct AcceptedConnection {
  UniqueFd socket;
  std::optional<SocketAddress> peer;
};

struct AcceptLoopOptions {
  // When readable, the loop ends with success.
  int stop_fd = -1;
  // How often the loop wakes to call `check` while nothing arrives; nothing
  // means only when a connection comes in (or the stop descriptor fires).
  std::optional<std::chrono::milliseconds> tick;
  // A failed accept (out of descriptors, say) is reported to the
  // accept_failed hook and, after this pause, tried again; nothing means the
  // failure ends the loop instead.
  std::optional<std::chrono::milliseconds> failure_pause;
  // When the stop descriptor fires, up to this many connections already
  // waiting in the listener's backlog are still taken (never waiting for
  // one) and served before the loop ends; the ones left there are dropped as
  // the listener closes. The bound keeps new arrivals from holding the stop.
  size_t serve_pending_on_stop = 0;
};

struct AcceptLoopHooks {
  // Asked before each wait and right after each accept: a value ends the
  // loop with it (a connection just accepted is then closed unserved).
  std::function<std::optional<Status>()> check{};
  // Serves one connection, inline or by handing it to a thread of its own;
  // an error ends the loop with it.
  std::function<Status(AcceptedConnection)> serve{};
  // Told of an accept that failed and will be tried again, or that ends the
  // taking of pending connections once the stop descriptor fired.
  std::function<void(const AppError&)> accept_failed{};
};

// Accepts connections on `listener` (close-on-exec) until a hook or the
// stop descriptor ends the loop; the listener should be non-blocking, as
// local_server_bind and tcp_server_listen make it.
Status local_server_accept_loop(int listener, const AcceptLoopOptions& options, const AcceptLoopHooks& hooks);

// Takes one pending connection (close-on-exec, blocking) with its peer's
// address; an accept interrupted by a signal is tried again. On a
// non-blocking listener with nothing pending it fails with EAGAIN. Other
// failures are the system's.
Result<AcceptedConnection> local_server_accept(int listener);

}  // namespace qh
