#include "process_group/bounded.h"

#include <fmt/format.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "core/text.h"
#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "process_group/command_env.h"
#include "process_group/pipe_reader.h"

namespace qh {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kExitGrace = std::chrono::milliseconds(500);
constexpr auto kPassPause = std::chrono::milliseconds(10);

AppError overflow_error(uint64_t cap) {
  return AppError(fmt::format("Command output exceeded {}KiB; narrow the request", cap / 1024));
}

// One stream's state in the wait loop.
struct Stream {
  UniqueFd fd;
  std::string data;
  bool eof = false;
};

// Reads one turn of a stream against the cap. Fails on overflow (the chunk
// that crossed the cap is not kept) or on a read error.
Status read_turn(Stream& s, uint64_t cap) {
  if (s.eof) return ok_status();
  bool over = false;
  auto turn = read_pipe_turn(s.fd.get(), [&](std::string_view chunk) {
    if (static_cast<uint64_t>(s.data.size()) + chunk.size() > cap) {
      over = true;
      return false;
    }
    s.data.append(chunk);
    return true;
  });
  if (over) return overflow_error(cap);
  if (!turn.ok()) return std::move(turn).error();
  if (*turn == PipeTurn::Eof) s.eof = true;
  return ok_status();
}

Result<BoundedOutput> wait_loop(ChildProcess& child, Stream& out, Stream& err, uint64_t timeout_secs,
                                uint64_t cap) {
  const auto start = Clock::now();
  std::optional<Clock::time_point> exited_at;
  for (;;) {
    QH_TRY_STATUS(read_turn(out, cap));
    QH_TRY_STATUS(read_turn(err, cap));
    if (!exited_at) {
      QH_TRY_ASSIGN(status, child.try_wait());
      if (status) exited_at = Clock::now();
    }
    const auto now = Clock::now();
    if (exited_at && out.eof && err.eof) return BoundedOutput{{}, {}, BoundedOutcome::Completed, 0};
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    if (static_cast<uint64_t>(elapsed) >= timeout_secs) {
      return BoundedOutput{{}, {}, BoundedOutcome::TimedOut, 0};
    }
    if (exited_at && now - *exited_at > kExitGrace) {
      return BoundedOutput{{}, {}, BoundedOutcome::PipesHeldOpen, 0};
    }
    std::this_thread::sleep_for(kPassPause);
  }
}

// The exit status when the child exited, -1 when a signal ended it.
int32_t exit_code_of(uint32_t wait_status) {
  const int status = static_cast<int>(wait_status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string CapturedOutput::stdout_text() const { return utf8_lossy(stdout_bytes); }

std::string CapturedOutput::stderr_text() const { return utf8_lossy(stderr_bytes); }

Result<BoundedOutput> bounded_output_run(ChildProcess& child, uint64_t timeout_secs, uint64_t cap) {
  Stream out;
  out.fd = child.take_stdout();
  if (!out.fd) {
    child_kill_group_and_reap(child);
    return AppError("Missing command output pipe");
  }
  Stream err;
  err.fd = child.take_stderr();
  if (!err.fd) {
    out.fd.reset();
    child_kill_group_and_reap(child);
    return AppError("Missing command error pipe");
  }
  if (!set_nonblocking(out.fd.get()).ok() || !set_nonblocking(err.fd.get()).ok()) {
    out.fd.reset();
    err.fd.reset();
    child_kill_group_and_reap(child);
    return AppError("Could not configure bounded command output");
  }

  auto result = wait_loop(child, out, err, timeout_secs, cap);
  out.fd.reset();
  err.fd.reset();
  if (!result.ok()) {
    child_kill_group_and_reap(child);
    return std::move(result).error();
  }
  BoundedOutput r = std::move(result).value();
  if (r.outcome == BoundedOutcome::Completed) {
    // The poll left the child unreaped; collect it now.
    (void)child.wait();
  } else {
    child_kill_group_and_reap(child);
  }
  r.out = std::move(out.data);
  r.err = std::move(err.data);
  // For PipesHeldOpen the status was seen before the kill, so the kill does
  // not change it.
  r.status = static_cast<uint32_t>(child.exit_status().value_or(0));
  return r;
}

Result<CapturedOutput> run_bounded_command(const std::vector<std::string>& argv, uint64_t timeout_secs,
                                           const std::optional<std::vector<std::string>>& allowlist) {
  if (argv.empty()) return AppError("cannot run an empty command");
  ChildCommand cmd(argv[0]);
  if (allowlist) command_env_allowlist(cmd, *allowlist);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (!ec) command_set_cwd_with_pwd(cmd, cwd);
  cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe).grouping(ProcessGrouping::NewSession);

  auto spawned = cmd.spawn();
  if (!spawned.ok()) return std::move(spawned).error().context(fmt::format("could not launch {}", argv[0]));
  ChildProcess child = std::move(spawned).value();

  QH_TRY_ASSIGN(run, bounded_output_run(child, timeout_secs, kBoundedCommandOutputCap));
  if (run.outcome == BoundedOutcome::TimedOut) {
    return AppError(fmt::format("{} timed out after {}s", argv[0], timeout_secs));
  }
  return CapturedOutput{std::move(run.out), std::move(run.err), exit_code_of(run.status)};
}

Result<CapturedOutput> run_workspace_command(ChildCommand& command, uint64_t timeout_secs, uint64_t cap) {
  // Its own group, so a runaway child and everything it started go together.
  command.grouping(ProcessGrouping::NewProcessGroup);
  auto child = command.spawn();
  if (!child.ok()) return std::move(child).error().context("Could not start workspace command");
  QH_TRY_ASSIGN(bounded, bounded_output_run(*child, timeout_secs, cap));
  switch (bounded.outcome) {
    case BoundedOutcome::TimedOut:
      return AppError(fmt::format(
          "Workspace command timed out after {} seconds. Refresh to inspect its resulting state", timeout_secs));
    case BoundedOutcome::PipesHeldOpen:
      return AppError("Command exited but a child process kept its output open; refresh before retrying");
    case BoundedOutcome::Completed: break;
  }
  return CapturedOutput{std::move(bounded.out), std::move(bounded.err), exit_code_of(bounded.status)};
}

}  // namespace qh
