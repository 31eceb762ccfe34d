/*
 * Checks a process by pid with the null signal, then asks `ps` for its state, uid and command;
 * stop and continue signals go through the same checked helper. parse_ps_probe assumes the process
 * exists, because probe_process calls it only after the null signal found one.
 */
#include "cost_cap/process_probe.h"

#include <signal.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "core/text.h"
#include "logging/logging.h"
#include "process_group/bounded.h"

namespace qh {

namespace {

// `ps` answers at once; a probe that hangs says nothing.
constexpr uint64_t kPsTimeoutSecs = 5;

Status send_signal(uint32_t pid, int sig) {
  // kill() with pid 0 signals the caller's process group, and a pid above pid_t's maximum would
  // turn negative on the cast and name a group; both are reported as ESRCH without calling kill.
  if (pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) {
    return AppError::from_errno(ESRCH);
  }
  if (::kill(static_cast<pid_t>(pid), sig) != 0) return AppError::from_errno(errno);
  return ok_status();
}

}  // namespace

ProcessProbe parse_ps_probe(std::string_view output) {
  ProcessProbe probe;
  probe.exists = true;
  const std::string text = utf8_lossy(output);
  const auto fields = split_ascii_whitespace(text);
  if (fields.empty()) return probe;
  // Any 'T' in the state field counts, so "T" and "T+" both mean stopped; the match is
  // case-sensitive.
  probe.stopped = fields[0].find('T') != std::string_view::npos;
  if (fields.size() < 2) return probe;
  // A uid that is not decimal or is above 4294967295 leaves uid unset, but the command is still
  // read.
  if (auto uid = parse_u64_decimal(fields[1]); uid && *uid <= std::numeric_limits<uint32_t>::max()) {
    probe.uid = static_cast<uint32_t>(*uid);
  }
  if (fields.size() < 3) return probe;
  std::string command;
  // Joins fields 2 to the end with single blanks, so "S 501 my   app" gives the command "my app":
  // runs of whitespace inside the name collapse.
  for (size_t i = 2; i < fields.size(); ++i) {
    if (!command.empty()) command += ' ';
    command += fields[i];
  }
  probe.command = std::move(command);
  return probe;
}

ProcessProbe probe_process(uint32_t pid) {
  Status alive = send_signal(pid, 0);
  // EPERM means the process exists but may not be signalled by this user, so the probe goes on to
  // `ps`.
  if (!alive.ok() && alive.error().os_error() != EPERM) return ProcessProbe{};
  auto ps = run_bounded_command({"ps", "-o", "stat=,uid=,comm=", "-p", std::to_string(pid)}, kPsTimeoutSecs);
  if (!ps.ok()) {
    log_record(LogLevel::Debug, fmt::format("could not run ps for process {}: {}", pid, ps.error().to_string()));
    ProcessProbe probe;
    probe.exists = true;
    return probe;
  }
  return parse_ps_probe(ps->out);
}

Status send_sigstop(uint32_t pid) { return send_signal(pid, SIGSTOP); }

Status send_sigcont(uint32_t pid) { return send_signal(pid, SIGCONT); }

}  // namespace qh
