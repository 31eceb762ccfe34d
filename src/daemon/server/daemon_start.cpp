#include "daemon/server/daemon_start.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/files.h"
#include "core/line_reader.h"
#include "core/text.h"
#include "daemon/protocol/daemon_client.h"
#include "daemon/server/daemon_files.h"
#include "logging/logging.h"
#include "process_group/child_command.h"
#include "process_group/local_server_start.h"

namespace qh {

namespace {

// The most of the log, from where this start began writing, that is looked
// through for the daemon's error, and the most of that line repeated.
constexpr size_t kStartLogTailBytes = 64 << 10;
constexpr size_t kStartErrorLineBytes = 1024;
// How the program reports the error that ended it.
constexpr std::string_view kProgramErrorPrefix = "quillhart: ";

// The last error line that the log gained since `from` (its size when this
// start opened it), without its prefix and with control characters escaped;
// empty when there is none.
std::string last_start_error(const DaemonPaths& paths, uint64_t from) {
  const auto no_line = [](const AppError& error) {
    log_record(LogLevel::Debug, "no error line from the daemon's log: " + error.to_string());
    return std::string();
  };
  auto reader = LineReader::open(paths.log, LineReader::kDefaultMaxLine, FinalLink::Refuse);
  if (!reader.ok()) return no_line(reader.error());
  std::error_code ec;
  const uint64_t end = std::filesystem::file_size(paths.log, ec);
  if (ec) return no_line(AppError::from_errno(ec.value()));
  const uint64_t start = std::max(from, end > kStartLogTailBytes ? end - kStartLogTailBytes : 0);
  if (start >= end) return {};
  auto tail = reader->read_at(start, static_cast<size_t>(end - start));
  if (!tail.ok()) return no_line(tail.error());
  std::string_view written(*tail);
  std::string_view found;
  for (std::string_view line : text_lines(written)) {
    if (line.starts_with(kProgramErrorPrefix)) found = line.substr(kProgramErrorPrefix.size());
  }
  return truncate_with_marker(escape_control_chars(trim(found)), kStartErrorLineBytes);
}

// Whether the daemon that answers is the process this start made: its pid
// file names it.
bool answered_by(const DaemonPaths& paths, long pid) {
  auto text = read_file_limited(paths.pid, 64);
  if (!text.ok()) {
    log_record(LogLevel::Debug, "taking the daemon as another start's: " + text.error().to_string());
    return false;
  }
  const auto recorded = parse_u64_decimal(trim(*text));
  return recorded && pid >= 0 && *recorded == static_cast<uint64_t>(pid);
}

}  // namespace

Result<bool> connect_or_start_daemon(const DaemonPaths& paths, const std::filesystem::path& program,
                                     const std::vector<std::string>& args) {
  auto first = daemon_connect(paths);
  if (first.ok()) return false;
  // A daemon that died a moment ago may still take the connection and then
  // drop it unanswered: nobody answers, and the new daemon waits it out.
  if (!daemon_connect_found_none(first.error())) return std::move(first).error();
  log_record(LogLevel::Debug, "no daemon answers, starting one: " + first.error().to_string());
  QH_TRY_STATUS(daemon_prepare_dir(paths));
  QH_TRY_ASSIGN(log, daemon_open_log(paths));

  ChildCommand command(program.string());
  command.args(args).stdout_fd(log.fd.get()).stderr_fd(log.fd.get());
  const ServerStartLimits limits{kDaemonStartWaitAlive, kDaemonStartWait, kDaemonStartRetry};
  auto started = start_server_and_wait(std::move(command), [&] { return daemon_connect(paths).ok(); }, limits);
  if (!started.ok()) return std::move(started).error().context("could not start quillhart daemon");
  // Of several starts at once, each finds the one daemon; only the start
  // whose own process became it started it.
  if (started->kind == ServerStartOutcome::Kind::Ready) return answered_by(paths, started->pid);
  // A daemon still loading its sessions holds its lock but does not answer
  // yet: this start's own process, or the one that beat it.
  if (started->kind == ServerStartOutcome::Kind::TimedOut || daemon_lock_held(paths)) {
    return AppError(fmt::format("daemon is still starting; see {}", display_path(paths.log)));
  }
  const std::string cause = last_start_error(paths, log.size);
  if (cause.empty()) return AppError(fmt::format("daemon did not start; see {}", display_path(paths.log)));
  return AppError(fmt::format("daemon did not start: {}; see {}", cause, display_path(paths.log)));
}

}  // namespace qh
