#include "maintenance/process/process_runner.h"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "process_group/child_command.h"
#include "process_group/child_process.h"

namespace qh {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollPause = std::chrono::milliseconds(20);
// After the child's exit, how long a stream may stay open (held by a
// descendant) before the group is killed.
constexpr auto kCaptureGrace = std::chrono::seconds(2);
constexpr size_t kReadBuffer = 64 * 1024;

struct PipeCapture {
  std::string bytes;
  bool truncated = false;
};

// Reads the pipe to its end: bytes beyond the cap are read and dropped, so
// the child never blocks on a full pipe.
PipeCapture capture_pipe_capped(int fd) {
  PipeCapture capture;
  std::unique_ptr<char[]> buf(new char[kReadBuffer]);
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kReadBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const size_t room = kChildCaptureCap - capture.bytes.size();
    const size_t got = static_cast<size_t>(n);
    capture.bytes.append(buf.get(), std::min(room, got));
    if (got > room) capture.truncated = true;
  }
  ::close(fd);
  return capture;
}

// One detached thread per stream; the parent keeps the receiving end.
std::future<PipeCapture> start_capture(UniqueFd fd) {
  auto promise = std::make_shared<std::promise<PipeCapture>>();
  std::future<PipeCapture> received = promise->get_future();
  if (!fd.valid()) {
    promise->set_value(PipeCapture{});
    return received;
  }
  std::thread([promise, raw = fd.release()] { promise->set_value(capture_pipe_capped(raw)); }).detach();
  return received;
}

// The capture of one stream. While the child is unreaped its group id is
// still its own, so a descendant holding the pipe past the grace time can be
// killed with the group; after a reap the wait has no limit.
PipeCapture collect_capture(std::future<PipeCapture>& received, const ChildProcess& child) {
  if (!child.reaped() && received.wait_for(kCaptureGrace) != std::future_status::ready && child.pid() > 0) {
    ::killpg(child.pid(), SIGKILL);
  }
  return received.get();
}

}  // namespace

std::string tool_display_name(const std::string& program) {
  const std::filesystem::path name = std::filesystem::path(program).filename();
  if (name.empty() || name == "." || name == "..") return program;
  return name.string();
}

Result<ChildRun> run_child_captured(ChildCommand& command, uint64_t limit_secs, const StopSignal& stop) {
  if (auto reason = stop_signal_reason(stop)) return ChildRun(ChildStopped{*reason});
  command.stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
  command.grouping(ProcessGrouping::NewProcessGroup);
  const auto start = Clock::now();
  auto spawned = command.spawn();
  if (!spawned.ok()) return std::move(spawned).error().context("could not start the process");
  ChildProcess child = std::move(spawned).value();
  std::future<PipeCapture> out = start_capture(child.take_stdout());
  std::future<PipeCapture> err = start_capture(child.take_stderr());
  child.close_stdin();

  const auto limit = std::chrono::seconds(limit_secs);
  bool kill = false;
  for (;;) {
    QH_TRY_ASSIGN(status, child.try_wait());
    if (status) break;
    const auto now = Clock::now();
    if (stop.cancelled() || (stop.deadline && now >= *stop.deadline) || now - start > limit) {
      kill = true;
      break;
    }
    std::this_thread::sleep_for(kPollPause);
  }
  const auto elapsed = Clock::now() - start;
  if (!kill) {
    ChildExited exited;
    PipeCapture o = collect_capture(out, child);
    PipeCapture e = collect_capture(err, child);
    QH_TRY_ASSIGN(wait_status, child.wait());
    exited.wait_status = wait_status;
    exited.stdout_bytes = std::move(o.bytes);
    exited.stderr_bytes = std::move(e.bytes);
    exited.elapsed = elapsed;
    exited.truncated = o.truncated || e.truncated;
    return ChildRun(std::move(exited));
  }
  child_kill_group_and_reap(child);
  (void)collect_capture(out, child);
  (void)collect_capture(err, child);
  if (stop.cancelled()) return ChildRun(ChildStopped{StopReason::Cancelled});
  if (!stop.deadline || Clock::now() < *stop.deadline) return ChildRun(ChildTimedOut{});
  return ChildRun(ChildStopped{StopReason::Deadline});
}

Result<ToolOutput> run_tool_timed(ChildCommand& command, uint64_t limit_secs, const StopSignal& stop) {
  const std::string name = tool_display_name(command.program());
  auto run = run_child_captured(command, limit_secs, stop);
  if (!run.ok()) return std::move(run).error().context(fmt::format("could not run {}", name));
  if (std::holds_alternative<ChildTimedOut>(*run)) {
    return AppError(fmt::format("{} did not finish within {}s", name, limit_secs))
        .with_payload(ToolTimedOut{name, limit_secs});
  }
  if (const auto* stopped = std::get_if<ChildStopped>(&*run)) return stopped_error(stopped->reason);
  auto& exited = std::get<ChildExited>(*run);
  return ToolOutput{std::move(exited.stdout_bytes), std::move(exited.stderr_bytes), exited.wait_status};
}

}  // namespace qh
