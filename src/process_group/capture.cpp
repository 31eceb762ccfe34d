#include "process_group/capture.h"

#include <sys/wait.h>

#include <thread>

#include <fmt/format.h>

#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "process_group/pipe_reader.h"

namespace qh {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSizeCheckEvery = std::chrono::milliseconds(400);
constexpr auto kExitGrace = std::chrono::milliseconds(300);
constexpr auto kPassPause = std::chrono::milliseconds(20);

struct Stream {
  UniqueFd fd;
  std::string data;
  bool eof = false;
};

// One turn of a stream: keeps only what fits under the cap and marks the
// overflow when a read brought more.
Status read_turn(Stream& s, size_t cap, bool& overflow) {
  if (s.eof) return ok_status();
  auto turn = read_pipe_turn(s.fd.get(), [&](std::string_view chunk) {
    const size_t room = cap - s.data.size();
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

Result<CaptureStop> loop(ChildProcess& child, Stream& out, Stream& err, const std::atomic<bool>& cancel,
                         const CaptureLimits& limits, const CaptureProgressHook& progress) {
  const auto start = Clock::now();
  auto last_size_check = start;
  bool overflow = false;
  std::optional<Clock::time_point> exited_at;
  for (;;) {
    QH_TRY_STATUS(read_turn(out, limits.stream_cap, overflow));
    QH_TRY_STATUS(read_turn(err, limits.stream_cap, overflow));
    const auto now = Clock::now();
    if (limits.running_total_limit && now - last_size_check >= kSizeCheckEvery) {
      last_size_check = now;
      if (out.data.size() + err.data.size() > *limits.running_total_limit) {
        return AppError(fmt::format("Captured output exceeded {} bytes", *limits.running_total_limit));
      }
    }
    if (progress) {
      QH_TRY_ASSIGN(stop, progress(CaptureView{out.data, err.data, child.pid()}));
      if (stop) return CaptureStop::Cancelled;
    }
    if (cancel.load(std::memory_order_acquire)) return CaptureStop::Cancelled;
    if (now - start >= limits.time_limit) return CaptureStop::TimedOut;
    if (overflow) return CaptureStop::OutputLimit;
    if (!exited_at) {
      QH_TRY_ASSIGN(status, child.try_wait());
      if (status) exited_at = Clock::now();
    }
    if (exited_at) {
      if (out.eof && err.eof) return CaptureStop::Exited;
      if (Clock::now() - *exited_at > kExitGrace) return CaptureStop::Exited;
    }
    std::this_thread::sleep_for(kPassPause);
  }
}

}  // namespace

Result<CapturedStreams> capture_child_output(ChildProcess& child, const std::atomic<bool>& cancel,
                                             const CaptureLimits& limits) {
  return capture_child_output(child, cancel, limits, CaptureProgressHook());
}

Result<CapturedStreams> capture_child_output(ChildProcess& child, const std::atomic<bool>& cancel,
                                             const CaptureLimits& limits, const CaptureProgressHook& progress) {
  Stream out;
  out.fd = child.take_stdout();
  Stream err;
  err.fd = child.take_stderr();
  Result<CaptureStop> stop = CaptureStop::Exited;
  if (!out.fd) {
    stop = AppError("Missing stdout pipe");
  } else if (!err.fd) {
    stop = AppError("Missing stderr pipe");
  } else if (!set_nonblocking(out.fd.get()).ok() || !set_nonblocking(err.fd.get()).ok()) {
    stop = AppError("Could not configure output capture");
  } else {
    stop = loop(child, out, err, cancel, limits, progress);
  }
  out.fd.reset();
  err.fd.reset();
  // Whatever happened, nothing the child started outlives the run.
  child_kill_group_and_reap(child);
  if (!stop.ok()) return std::move(stop).error();
  CapturedStreams r;
  r.out = std::move(out.data);
  r.err = std::move(err.data);
  r.stop = *stop;
  // A run the loop stopped has no status of its own: the kill above made it.
  if (r.stop == CaptureStop::Exited) r.status = child.exit_status();
  return r;
}

Result<CapturedStreams> spawn_and_capture(ChildCommand& command, const CaptureLimits& limits,
                                          const std::atomic<bool>& cancel, const CaptureProgressHook& progress) {
  command.stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
  command.grouping(ProcessGrouping::NewProcessGroup);
  auto spawned = command.spawn();
  if (!spawned.ok()) return std::move(spawned).error().context("Could not start the configured executable");
  ChildProcess child = std::move(spawned).value();
  return capture_child_output(child, cancel, limits, progress);
}

std::optional<int> captured_exit_code(const CapturedStreams& run) {
  if (run.stop != CaptureStop::Exited || !run.status || !WIFEXITED(*run.status)) return std::nullopt;
  return WEXITSTATUS(*run.status);
}

}  // namespace qh
