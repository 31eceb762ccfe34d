#include "process_group/child_run.h"

#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/text.h"
#include "platform/platform.h"
#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "process_group/pipe_reader.h"

namespace qh {

namespace {

using Clock = std::chrono::steady_clock;

// Without an exit descriptor the exit is looked at this often.
constexpr auto kExitLookEvery = std::chrono::milliseconds(20);
// A raised cancel flag has no descriptor to wake the poll; it is read this
// often while a flag is given.
constexpr auto kCancelLookEvery = std::chrono::milliseconds(20);

struct Stream {
  UniqueFd fd;
  std::string data;
  bool eof = false;
  bool truncated = false;
};

// One turn of a stream: what fits under the cap is kept; the rest either
// ends the turn (Stop, `over` set) or is dropped (Drain).
Status read_turn(Stream& s, uint64_t cap, CapOverflow policy, bool& over) {
  if (s.eof) return ok_status();
  auto turn = read_pipe_turn(s.fd.get(), [&](std::string_view chunk) {
    const uint64_t room = cap - std::min<uint64_t>(cap, s.data.size());
    if (chunk.size() <= room) {
      s.data.append(chunk);
      return true;
    }
    s.data.append(chunk.substr(0, static_cast<size_t>(room)));
    s.truncated = true;
    if (policy == CapOverflow::Stop) {
      over = true;
      return false;
    }
    return true;
  });
  if (!turn.ok()) return std::move(turn).error();
  if (*turn == PipeTurn::Eof) s.eof = true;
  return ok_status();
}

struct LoopEnd {
  ChildEnd end = ChildEnd::Exited;
  bool pipes_held_open = false;
};

// Milliseconds until `t`, rounded up, at least 0.
int ms_until(Clock::time_point now, Clock::time_point t) {
  if (t <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

Result<LoopEnd> wait_loop(ChildProcess& child, Stream& out, Stream& err, const ChildLimits& limits,
                          Clock::time_point start) {
  const UniqueFd exit_fd(platform::open_process_exit_fd(child.pid()));
  std::optional<Clock::time_point> exited_at;
  auto last_progress = start;
  for (;;) {
    bool over = false;
    QH_TRY_STATUS(read_turn(out, limits.stream_cap, limits.on_cap, over));
    QH_TRY_STATUS(read_turn(err, limits.stream_cap, limits.on_cap, over));
    if (over) return LoopEnd{ChildEnd::OutputCap};
    auto now = Clock::now();
    if (limits.progress) {
      last_progress = now;
      QH_TRY_ASSIGN(stop, limits.progress(ChildProgress{out.data, err.data, child.pid()}));
      if (stop) return LoopEnd{ChildEnd::HookStopped};
    }
    if (limits.stop.cancelled()) return LoopEnd{ChildEnd::Cancelled};
    if (limits.stop.deadline_passed(now)) return LoopEnd{ChildEnd::Deadline};
    if (now - start >= limits.time_limit) return LoopEnd{ChildEnd::TimedOut};
    if (!exited_at) {
      QH_TRY_ASSIGN(status, child.try_wait());
      if (status) exited_at = now;
    }
    if (exited_at) {
      if (out.eof && err.eof) return LoopEnd{ChildEnd::Exited};
      if (now - *exited_at >= limits.exit_grace) return LoopEnd{ChildEnd::Exited, true};
    }

    // Sleep in poll until a pipe or the exit speaks, or the next limit is due.
    Clock::time_point wake = start + limits.time_limit;
    if (limits.stop.deadline) wake = std::min(wake, *limits.stop.deadline);
    if (exited_at) wake = std::min(wake, *exited_at + limits.exit_grace);
    if (limits.progress) wake = std::min(wake, last_progress + limits.progress_every);
    if (limits.stop.cancel != nullptr) wake = std::min(wake, now + kCancelLookEvery);
    if (!exited_at && !exit_fd.valid()) wake = std::min(wake, now + kExitLookEvery);
    pollfd fds[3];
    nfds_t n = 0;
    if (!out.eof) fds[n++] = pollfd{out.fd.get(), POLLIN, 0};
    if (!err.eof) fds[n++] = pollfd{err.fd.get(), POLLIN, 0};
    if (!exited_at && exit_fd.valid()) fds[n++] = pollfd{exit_fd.get(), POLLIN, 0};
    now = Clock::now();
    if (::poll(fds, n, ms_until(now, wake)) < 0 && errno != EINTR) return AppError::from_errno(errno);
  }
}

}  // namespace

std::chrono::steady_clock::duration child_limit_secs(uint64_t secs) {
  constexpr uint64_t kMaxSecs = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<int64_t>(std::min(secs, kMaxSecs)));
}

ChildLimits capture_limits(std::chrono::steady_clock::duration time_limit, StopToken stop) {
  ChildLimits limits;
  limits.time_limit = time_limit;
  limits.stream_cap = kCaptureStreamCap;
  limits.on_cap = CapOverflow::Stop;
  limits.exit_grace = std::chrono::milliseconds(300);
  // Whatever happened, nothing the child started outlives the run.
  limits.kill_group_after_exit = true;
  limits.stop = std::move(stop);
  limits.start_context = "Could not start the configured executable";
  return limits;
}

std::optional<int> ChildRunResult::exit_code() const {
  if (end != ChildEnd::Exited || !wait_status || !WIFEXITED(*wait_status)) return std::nullopt;
  return WEXITSTATUS(*wait_status);
}

std::string ChildRunResult::out_text() const { return utf8_lossy(out); }

std::string ChildRunResult::err_text() const { return utf8_lossy(err); }

std::optional<int> ChildRunResult::term_signal() const {
  if (end != ChildEnd::Exited || !wait_status || !WIFSIGNALED(*wait_status)) return std::nullopt;
  return WTERMSIG(*wait_status);
}

namespace {

// The child's output captured until it ends or a limit ends it.
Result<LoopEnd> capture_until_end(ChildProcess& child, Stream& out, Stream& err, const ChildLimits& limits,
                                  Clock::time_point start) {
  if (!out.fd) return AppError("Missing stdout pipe");
  if (!err.fd) return AppError("Missing stderr pipe");
  if (!set_nonblocking(out.fd.get()).ok() || !set_nonblocking(err.fd.get()).ok()) {
    return AppError("Could not configure output capture");
  }
  return wait_loop(child, out, err, limits, start);
}

}  // namespace

Result<ChildRunResult> run_started_child(ChildProcess& child, const ChildLimits& limits) {
  const auto start = Clock::now();
  Stream out;
  out.fd = child.take_stdout();
  Stream err;
  err.fd = child.take_stderr();
  child.close_stdin();
  Result<LoopEnd> ended = capture_until_end(child, out, err, limits, start);
  out.fd.reset();
  err.fd.reset();
  const bool clean_exit = ended.ok() && ended->end == ChildEnd::Exited && !ended->pipes_held_open;
  if (clean_exit && !limits.kill_group_after_exit) {
    (void)child.wait();
  } else {
    // The status of an exit seen before the kill stays the one recorded.
    child_kill_group_and_reap(child);
  }
  if (!ended.ok()) return std::move(ended).error();
  ChildRunResult r;
  r.end = ended->end;
  r.pipes_held_open = ended->pipes_held_open;
  r.out = std::move(out.data);
  r.err = std::move(err.data);
  r.out_truncated = out.truncated;
  r.err_truncated = err.truncated;
  if (r.end == ChildEnd::Exited) r.wait_status = child.exit_status();
  r.elapsed = Clock::now() - start;
  return r;
}

Result<ChildRunResult> run_child(ChildCommand& command, const ChildLimits& limits) {
  if (limits.stop.cancelled() || limits.stop.deadline_passed(Clock::now())) {
    ChildRunResult ended;
    ended.end = limits.stop.cancelled() ? ChildEnd::Cancelled : ChildEnd::Deadline;
    return ended;
  }
  // Standard input is the null device unless the caller gave a descriptor.
  if (command.stdin_stdio() != Stdio::Fd) command.stdin_mode(Stdio::Null);
  command.stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
  if (command.process_grouping() != ProcessGrouping::NewSession) command.grouping(ProcessGrouping::NewProcessGroup);
  // The run's time counts from the spawn: a child that starts before this
  // thread looks at the clock again (a loaded machine) has already run.
  const auto spawned_at = Clock::now();
  auto spawned = command.spawn();
  if (!spawned.ok()) {
    if (limits.start_context != nullptr) return std::move(spawned).error().context(limits.start_context);
    return std::move(spawned).error();
  }
  ChildProcess child = std::move(spawned).value();
  QH_TRY_ASSIGN(run, run_started_child(child, limits));
  run.elapsed = Clock::now() - spawned_at;
  return run;
}

}  // namespace qh
