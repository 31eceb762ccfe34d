#include "daemon/server/daemon_server.h"

#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/local_server.h"
#include "core/text.h"
#include "core/unix_socket.h"
#include "daemon/protocol/daemon_client.h"
#include "daemon/server/daemon_connection.h"
#include "daemon/server/daemon_files.h"
#include "daemon/server/daemon_state.h"
#include "daemon/sessions/housekeeping.h"
#include "daemon/sessions/launch_preparation.h"
#include "daemon/sessions/record_loader.h"
#include "daemon/sessions/session_lifecycle.h"
#include "logging/logging.h"
#include "platform/platform.h"
#include "store/lock_file.h"

namespace qh {

namespace {

AppError already_running() { return AppError::from_daemon(DaemonError::already_running()); }

// Whether a daemon accepts connections on the socket.
bool socket_answers(const DaemonPaths& paths) { return unix_stream_connect(paths.socket).ok(); }

// A refused bind: a running daemon, or something at the socket path that is
// not this user's socket, left as it is.
AppError bind_refused(AppError error, const DaemonPaths& paths) {
  const auto refusal = local_bind_refusal(error);
  if (refusal == LocalBindRefusal::ServerRunning) return already_running();
  if (refusal == LocalBindRefusal::NotOwnSocket) return error;
  return std::move(error).context(fmt::format("could not bind {}", display_path(paths.socket)));
}

// Serves connections, each on a thread of its own, until a shutdown request
// has raised the flag (and woken the loop with a connection of its own).
void accept_loop(const std::shared_ptr<DaemonState>& state, int listener) {
  AcceptLoopOptions options;
  options.failure_pause = kAcceptFailurePause;
  AcceptLoopHooks hooks;
  hooks.check = [&]() -> std::optional<Status> {
    if (state->shutting_down.load(std::memory_order_acquire)) return ok_status();
    return std::nullopt;
  };
  hooks.serve = [&](AcceptedConnection conn) -> Status {
    try {
      std::thread(daemon_handle_connection, state, std::move(conn.socket)).detach();
    } catch (const std::system_error& e) {
      // The connection closes with the thread's arguments.
      log_record(LogLevel::Warn, fmt::format("could not serve a connection: {}", e.what()));
      std::this_thread::sleep_for(kAcceptFailurePause);
    }
    return ok_status();
  };
  hooks.accept_failed = [](const AppError& error) {
    log_record(LogLevel::Debug, "accept failed: " + error.to_string());
  };
  Status ended = local_server_accept_loop(listener, options, hooks);
  if (!ended.ok()) log_record(LogLevel::Warn, "stopped taking connections: " + ended.error().to_string());
}

// Steps after the lock, up to the end of serving; the caller releases the
// lock whatever happens.
Status serve_locked(const std::filesystem::path& data_home, const DaemonPaths& paths) {
  if (socket_answers(paths)) return already_running();
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  QH_TRY_ASSIGN(registry, daemon_load_session_records(
                              paths.dir, std::make_shared<DaemonSessionLauncher>(data_home), kOutputRingCapacity,
                              std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch)));
  QH_TRY_STATUS(daemon_prepare_dir(paths));
  if (Status cleared = local_server_clear_stale(paths.socket); !cleared.ok()) {
    return bind_refused(std::move(cleared).error(), paths);
  }
  QH_TRY_STATUS(write_new_private_file(paths.token, daemon_new_token(), kDaemonRuntimeFile));
  QH_TRY_STATUS(write_new_private_file(paths.pid, std::to_string(::getpid()), kDaemonRuntimeFile));
  auto listener = local_server_bind(paths.socket);
  if (!listener.ok()) return bind_refused(std::move(listener).error(), paths);
  QH_TRY_ASSIGN(token, daemon_read_token(paths.token));

  auto state = std::make_shared<DaemonState>(std::move(token), paths, registry);
  std::thread housekeeping;
  try {
    housekeeping = std::thread([state] { daemon_run_housekeeping(*state->registry, state->shutting_down); });
  } catch (const std::system_error& e) {
    return AppError(e.what()).context("could not start the housekeeping thread");
  }
  accept_loop(state, listener->fd());

  daemon_stop_all_sessions(*registry);
  housekeeping.join();
  listener->close();
  daemon_remove_runtime_files(paths);
  return ok_status();
}

}  // namespace

void daemon_stop_all_sessions(SessionRegistry& registry) {
  std::lock_guard creation(registry.creation_mutex());
  registry.closed().store(true);
  sessions_mark_stopped(registry.sessions());
}

Result<LockFile> daemon_take_lock(const DaemonPaths& paths, std::chrono::milliseconds limit) {
  const auto lock_path = daemon_lock_path(paths);
  const LockFileMessages messages{
      fmt::format("{} is not a regular file", display_path(lock_path)),
      fmt::format("waited {:g} seconds for the quillhart daemon holding {} to answer on {} or to exit",
                  static_cast<double>(limit.count()) / 1000.0, display_path(lock_path), display_path(paths.socket))};
  const LockWaitCheck answered{kDaemonLockRecheck, [&]() -> Status {
                                 auto probe = daemon_connect(paths);
                                 if (probe.ok() || !daemon_connect_found_none(probe.error())) return already_running();
                                 log_record(LogLevel::Debug, "waiting for daemon.lock; nobody answers: " +
                                                                 probe.error().to_string());
                                 return ok_status();
                               }};
  return wait_lock_file(lock_path, limit, messages, answered);
}

Status daemon_serve(const std::filesystem::path& data_home) {
  const DaemonPaths paths = daemon_paths_in(data_home);
  QH_TRY_STATUS(daemon_prepare_dir(paths));
  QH_TRY_ASSIGN(lock, daemon_take_lock(paths));
  // Every record save of a full ring takes buffers of several MiB on some
  // session's thread; kept per thread, they would add up to more than the
  // rings themselves.
  platform::return_large_buffers_to_system();
  Status served = serve_locked(data_home, paths);
  lock.release();
  return served;
}

}  // namespace qh
