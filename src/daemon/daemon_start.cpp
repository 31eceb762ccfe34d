/*
 * Connects to the daemon or starts one. It returns false when a connection succeeds at once and
 * true when a daemon had to be started and became reachable. Only a NotRunning error leads to a
 * start; any other connection error is returned as it is. The started process appends its standard
 * output and error to the daemon log, and readiness is judged by trying to connect within the
 * start limits.
 */
#include "daemon/daemon_start.h"

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unique_fd.h"
#include "daemon/daemon_client.h"
#include "daemon/daemon_files.h"
#include "process_group/child_command.h"
#include "process_group/local_server_start.h"

namespace qh {

Result<bool> connect_or_start_daemon(const DaemonPaths& paths, const std::filesystem::path& program,
                                     const std::vector<std::string>& args) {
  auto first = daemon_connect(paths);
  if (first.ok()) return false;
  if (!first.error().is_daemon_error(DaemonError::Kind::NotRunning)) return std::move(first).error();
  QH_TRY_STATUS(daemon_prepare_dir(paths));
  // O_APPEND keeps the output of earlier runs; mode 0600 applies only when the log is created.
  UniqueFd log(::open(paths.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!log) return AppError::from_errno(errno);

  ChildCommand command(program.string());
  command.args(args).stdout_fd(log.get()).stderr_fd(log.get());
  const ServerStartLimits limits{kDaemonStartWaitAlive, kDaemonStartWait, kDaemonStartRetry};
  auto started = start_server_and_wait(std::move(command), [&] { return daemon_connect(paths).ok(); }, limits);
  if (!started.ok()) return std::move(started).error().context("could not start quillhart daemon");
  // Any outcome other than Ready, such as the process exiting or the wait running out, points the
  // user to the log.
  if (started->kind == ServerStartOutcome::Kind::Ready) return true;
  return AppError(fmt::format("daemon did not start; see {}", display_path(paths.log)));
}

}  // namespace qh
