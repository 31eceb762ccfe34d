#include "provider_driver/capability_probe.h"

#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/text.h"
#include "logging/logging.h"
#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "process_group/command_env.h"
#include "process_group/pipe_reader.h"
#include "provider_driver/child_environment.h"

namespace qh {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSizeCheckEvery = std::chrono::milliseconds(400);
constexpr auto kExitGrace = std::chrono::milliseconds(300);
constexpr auto kPassPause = std::chrono::milliseconds(20);

const char* const kReadFailed = "Could not read bounded provider help or version output";

enum class Stop { Normal, TimedOut, OutputLimit, Cancelled };

struct Capture {
  UniqueFd fd;
  std::string data;
  bool eof = false;
};

// One turn of a stream: keeps only what fits under the cap and marks the
// overflow when a read brought more.
Status read_turn(Capture& s, bool& overflow) {
  if (s.eof) return ok_status();
  auto turn = read_pipe_turn(s.fd.get(), [&](std::string_view chunk) {
    const size_t room = kProbeStreamCap - s.data.size();
    if (chunk.size() > room) {
      s.data.append(chunk.substr(0, room));
      overflow = true;
      return false;
    }
    s.data.append(chunk);
    return true;
  });
  if (!turn.ok()) return std::move(turn).error();
  if (*turn == PipeTurn::Eof) s.eof = true;
  return ok_status();
}

Result<Stop> capture_loop(ChildProcess& child, Capture& out, Capture& err, const std::atomic<bool>& cancel,
                          Clock::duration limit) {
  const auto start = Clock::now();
  auto last_size_check = start;
  bool overflow = false;
  std::optional<Clock::time_point> exited_at;
  for (;;) {
    QH_TRY_STATUS(read_turn(out, overflow));
    QH_TRY_STATUS(read_turn(err, overflow));
    auto now = Clock::now();
    if (now - last_size_check >= kSizeCheckEvery) {
      last_size_check = now;
      if (out.data.size() + err.data.size() > kProbeTotalLimit) return AppError(kReadFailed);
    }
    if (cancel.load(std::memory_order_acquire)) return Stop::Cancelled;
    if (now - start >= limit) return Stop::TimedOut;
    if (overflow) return Stop::OutputLimit;
    if (!exited_at) {
      QH_TRY_ASSIGN(status, child.try_wait());
      if (status) exited_at = Clock::now();
    }
    if (exited_at) {
      if (out.eof && err.eof) return Stop::Normal;
      if (Clock::now() - *exited_at > kExitGrace) return Stop::Normal;
    }
    std::this_thread::sleep_for(kPassPause);
  }
}

}  // namespace

Result<std::string> run_capability_probe(const std::filesystem::path& program, const std::filesystem::path& dir,
                                         const std::vector<std::string>& args, const std::atomic<bool>& cancel,
                                         Clock::time_point deadline) {
  if (cancel.load(std::memory_order_acquire)) return AppError("Capability check was cancelled");
  const auto now = Clock::now();
  if (deadline <= now) return AppError("Capability check exceeded 12 seconds");
  const Clock::duration left = deadline - now;
  const Clock::duration per_command = std::getenv("CI") != nullptr ? std::chrono::seconds(15) : std::chrono::seconds(5);
  const Clock::duration limit = std::min(per_command, left);

  ChildCommand cmd = command_scrub_agent_env(program, dir);
  command_env_allowlist(cmd, {});
  command_set_cwd_with_pwd(cmd, dir);
  cmd.args(args);
  cmd.env_set("NO_COLOR", "1");
  cmd.stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
  cmd.grouping(ProcessGrouping::NewProcessGroup);

  auto spawned = cmd.spawn();
  if (!spawned.ok()) {
    log_record(LogLevel::Debug, fmt::format("capability probe {} did not start: {}", display_path(program),
                                            spawned.error().to_string()));
    return AppError(kReadFailed);
  }
  ChildProcess child = std::move(spawned).value();

  Capture out;
  out.fd = child.take_stdout();
  Capture err;
  err.fd = child.take_stderr();
  if (!out.fd || !err.fd || !set_nonblocking(out.fd.get()).ok() || !set_nonblocking(err.fd.get()).ok()) {
    out.fd.reset();
    err.fd.reset();
    child_kill_group_and_reap(child);
    return AppError(kReadFailed);
  }

  auto stop = capture_loop(child, out, err, cancel, limit);
  out.fd.reset();
  err.fd.reset();
  // Whatever happened, nothing the probe started outlives it.
  child_kill_group_and_reap(child);
  if (!stop.ok()) {
    log_record(LogLevel::Debug,
               fmt::format("capability probe {}: {}", display_path(program), stop.error().to_string()));
    return AppError(kReadFailed);
  }

  if (out.data.size() + err.data.size() > kProbeTotalLimit) {
    return AppError("Capability help output exceeded 256 KiB");
  }
  if (*stop != Stop::Normal) {
    return AppError("Provider help or version check timed out, was cancelled, or exceeded its output limit");
  }
  const int status = child.exit_status().value_or(-1);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    return AppError("Provider help or version command exited unsuccessfully");
  }
  std::string text = std::move(out.data);
  text += '\n';
  text += err.data;
  if (!is_valid_utf8(text)) {
    return AppError("stream did not contain valid UTF-8").context("Provider help is not valid UTF-8");
  }
  return text;
}

}  // namespace qh
