/*
 * Sends one control request to the scheduler over its Unix socket and returns the status it
 * replies with. The socket file is examined with lstat before connecting, so the privacy check
 * sees the file itself and not a link's target. Connecting, sending and receiving are each bounded
 * by kControlIoLimit. scheduler_status_for_tools wraps a status request and turns any failure into
 * a not-running status carrying the launcher's last start error.
 */
#include "automations/background/control_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "automations/background/scheduler_launcher.h"
#include "automations/background/scheduler_socket.h"
#include "core/fd_io.h"
#include "core/unix_socket.h"
#include "logging/logging.h"

namespace fs = std::filesystem;

namespace qh {

Result<SchedulerStatus> scheduler_control_request(const fs::path& data_home, const fs::path& data_dir,
                                                  const ControlRequest& request) {
  QH_TRY_ASSIGN(path, scheduler_socket_path(data_home, data_dir));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return AppError::from_errno(errno);
  if (!scheduler_endpoint_is_private(st.st_mode, st.st_uid, ::geteuid())) {
    return AppError("Scheduler control endpoint is not a private socket");
  }
  if (path.native().size() > kSchedulerSocketPathMax) return AppError("Scheduler socket path is too long");
  auto connected = unix_stream_connect_within(path, kControlIoLimit);
  if (!connected.ok()) {
    // A timed-out connect gets its own message; other connection errors pass through unchanged.
    if (connected.error().os_error() == ETIMEDOUT) {
      return AppError("Scheduler socket connect timed out or was interrupted");
    }
    return std::move(connected).error();
  }
  UniqueFd fd = std::move(connected).value();
  QH_TRY_STATUS(socket_set_receive_limit(fd.get(), kControlIoLimit));
  QH_TRY_STATUS(socket_set_send_limit(fd.get(), kControlIoLimit));
  QH_TRY_STATUS(socket_send_all(fd.get(), control_request_line(request)));
  // The deadline is set once, so the whole reply must arrive within the limit however it is split
  // across reads.
  QH_TRY_ASSIGN(line, control_line_read(fd.get(), std::chrono::steady_clock::now() + kControlIoLimit));
  QH_TRY_ASSIGN(reply, control_reply_decode(line));
  // An error in the reply takes precedence over any status it carries.
  if (reply.error) return AppError(std::move(*reply.error));
  if (reply.status) return std::move(*reply.status);
  return AppError("Missing scheduler status");
}

SchedulerStatus scheduler_status_for_tools(const SchedulerLauncher& launcher) {
  auto answered =
      scheduler_control_request(launcher.data_home(), launcher.dir(), ControlRequest{ControlRequest::Status{}});
  if (answered.ok()) return std::move(answered).value();
  // The failure is only logged at debug level; the caller always gets a status back.
  log_record(LogLevel::Debug, "no scheduler answered for " + launcher.dir().string() + ": " +
                                  answered.error().to_string());
  SchedulerStatus status;
  // A default status is returned with only the message set.
  status.message = launcher.last_start_error().value_or(std::string(kSchedulerUnavailableMessage));
  return status;
}

}  // namespace qh
