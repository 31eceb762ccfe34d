/*
 * Runs the daemon. daemon_serve prepares the directory, takes daemon.lock and hands over to
 * serve_locked. serve_locked loads the stored sessions, clears a stale socket, writes a fresh
 * token and pid, then binds the socket and restricts it. One DaemonState is then shared by a
 * housekeeping thread and by an accept loop that detaches a thread for each connection. Once the
 * accept loop sees shutting_down, sessions are stopped, housekeeping is joined, the listener is
 * closed and the runtime files are removed, in that order, before the lock is released.
 */
#include "daemon/daemon_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unix_socket.h"
#include "daemon/daemon_client.h"
#include "daemon/daemon_connection.h"
#include "daemon/daemon_files.h"
#include "daemon/daemon_state.h"
#include "daemon/housekeeping.h"
#include "daemon/launch_preparation.h"
#include "daemon/record_loader.h"
#include "daemon/session_lifecycle.h"
#include "logging/logging.h"
#include "platform/platform.h"
#include "store/lock_file.h"

namespace qh {

namespace {

AppError already_running() { return AppError::from_daemon(DaemonError::already_running()); }

// Whether a daemon accepts connections on the socket.
bool socket_answers(const DaemonPaths& paths) { return unix_stream_connect(paths.socket).ok(); }

// lstat examines the path itself, not a link target. With nothing there it succeeds at once. A
// socket that answers belongs to a running daemon; one that does not is unlinked.
Status remove_stale_socket(const DaemonPaths& paths) {
  struct stat st {};
  if (::lstat(paths.socket.c_str(), &st) != 0) return ok_status();
  if (socket_answers(paths)) return already_running();
  if (::unlink(paths.socket.c_str()) != 0 && errno != ENOENT) {
    return AppError::from_errno(errno, fmt::format("could not remove {}", display_path(paths.socket)));
  }
  return ok_status();
}

void accept_loop(const std::shared_ptr<DaemonState>& state, int listener) {
  for (;;) {
    auto accepted = unix_accept(listener);
    // The flag is checked only after accept returns, so shutdown takes effect at the next
    // connection or accept failure, and that connection is not served.
    if (state->shutting_down.load(std::memory_order_acquire)) return;
    if (!accepted.ok()) {
      log_record(LogLevel::Debug, "accept failed: " + accepted.error().to_string());
      // Pauses before retrying so a lasting cause such as descriptor exhaustion does not spin the
      // loop.
      std::this_thread::sleep_for(kAcceptFailurePause);
      continue;
    }
    try {
      std::thread(daemon_handle_connection, state, std::move(accepted).value()).detach();
    } catch (const std::system_error& e) {
      // The connection closes with the thread's arguments.
      log_record(LogLevel::Warn, fmt::format("could not serve a connection: {}", e.what()));
      std::this_thread::sleep_for(kAcceptFailurePause);
    }
  }
}

// Steps after the lock, up to the end of serving; the caller releases the
// lock whatever happens.
Status serve_locked(const DaemonPaths& paths) {
  // A daemon answering on the socket means one is running even though the lock was free. This is
  // checked before records are loaded or any file is written.
  if (socket_answers(paths)) return already_running();
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Records are loaded before any runtime file is written, so a load error leaves the socket,
  // token and pid files as they were.
  QH_TRY_ASSIGN(registry, daemon_load_session_records(paths.dir, std::make_shared<DaemonSessionLauncher>(),
                                                      kOutputRingCapacity,
                                                      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch)));
  QH_TRY_STATUS(daemon_prepare_dir(paths));
  QH_TRY_STATUS(remove_stale_socket(paths));
  // kDaemonRuntimeFile removes any old token or pid before the exclusive create, and both are
  // written before the socket is bound.
  QH_TRY_STATUS(write_new_private_file(paths.token, daemon_new_token(), kDaemonRuntimeFile));
  QH_TRY_STATUS(write_new_private_file(paths.pid, std::to_string(::getpid()), kDaemonRuntimeFile));
  auto listener = unix_listener_bind(paths.socket);
  if (!listener.ok()) return std::move(listener).error().context(fmt::format("could not bind {}", display_path(paths.socket)));
  // Mode 0600 limits connections to the owner, since connecting to a Unix socket needs write
  // permission on it.
  if (::chmod(paths.socket.c_str(), 0600) != 0) return AppError::from_errno(errno);
  // The token is read back from its file rather than kept in memory, so the state holds exactly
  // what clients will read.
  QH_TRY_ASSIGN(token, daemon_read_token(paths.token));

  auto state = std::make_shared<DaemonState>(std::move(token), paths, registry);
  std::thread housekeeping;
  try {
    housekeeping = std::thread([state] { daemon_run_housekeeping(*state->registry, state->shutting_down); });
  } catch (const std::system_error& e) {
    // A failed thread start ends serving before any connection is accepted.
    return AppError(e.what()).context("could not start the housekeeping thread");
  }
  accept_loop(state, listener->get());

  // The housekeeping loop is given shutting_down, which the accept loop has already found set, so
  // the join waits only for its current sweep.
  daemon_stop_all_sessions(*registry);
  housekeeping.join();
  listener->reset();
  daemon_remove_runtime_files(paths);
  return ok_status();
}

}  // namespace

void daemon_stop_all_sessions(SessionRegistry& registry) {
  // Held while the registry is marked closed and its sessions are stopped, so this sweep never
  // interleaves with other holders of the creation lock.
  std::lock_guard creation(registry.creation_mutex());
  registry.closed().store(true);
  sessions_mark_stopped(registry.sessions());
}

Status daemon_serve(const DaemonPaths& paths) {
  // The directory must exist before the lock file inside it can be opened.
  QH_TRY_STATUS(daemon_prepare_dir(paths));
  const LockFileMessages messages{fmt::format("{} is not a regular file", display_path(paths.dir / "daemon.lock")),
                                  "quillhart daemon is already running"};
  QH_TRY_ASSIGN(lock, try_lock_file_if_free(paths.dir / "daemon.lock", messages));
  // An empty result means another process holds daemon.lock.
  if (!lock) return already_running();
  // Every record save of a full ring takes buffers of several MiB on some
  // session's thread; kept per thread, they would add up to more than the
  // rings themselves.
  platform::return_large_buffers_to_system();
  Status served = serve_locked(paths);
  // Released whatever serve_locked returned, including errors that ended serving early.
  lock->release();
  return served;
}

}  // namespace qh
