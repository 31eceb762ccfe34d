// The one child runner: every way a run can end, against small shell
// commands, and what each end leaves in the result.

#include "process_group/child_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process_group/child_command.h"
#include "process_group/proc_scan.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct EndCase {
  const char* name;
  const char* script;
  std::function<void(ChildLimits&, std::atomic<bool>&)> setup;
  ChildEnd end;
  std::optional<int> exit_code;
  std::optional<int> signal;
  size_t out_size;
  size_t err_size;
  bool out_truncated;
  bool err_truncated;
};

const EndCase kEndCases[] = {
    {"normal_exit", "printf out; printf err >&2", {}, ChildEnd::Exited, 0, std::nullopt, 3, 3, false, false},
    {"non_zero_exit", "printf x; exit 3", {}, ChildEnd::Exited, 3, std::nullopt, 1, 0, false, false},
    {"killed_by_signal", "kill -9 $$", {}, ChildEnd::Exited, std::nullopt, SIGKILL, 0, 0, false, false},
    {"time_limit", "exec sleep 30",
     [](ChildLimits& l, std::atomic<bool>&) { l.time_limit = milliseconds(200); }, ChildEnd::TimedOut,
     std::nullopt, std::nullopt, 0, 0, false, false},
    {"stdout_cap", "head -c 100000 /dev/zero; exec sleep 30",
     [](ChildLimits& l, std::atomic<bool>&) { l.stream_cap = 1000; }, ChildEnd::OutputCap, std::nullopt,
     std::nullopt, 1000, 0, true, false},
    {"stderr_cap", "head -c 100000 /dev/zero >&2; exec sleep 30",
     [](ChildLimits& l, std::atomic<bool>&) { l.stream_cap = 1000; }, ChildEnd::OutputCap, std::nullopt,
     std::nullopt, 0, 1000, false, true},
    {"drained_past_cap", "head -c 100000 /dev/zero; printf done >&2",
     [](ChildLimits& l, std::atomic<bool>&) {
       l.stream_cap = 1000;
       l.on_cap = CapOverflow::Drain;
     },
     ChildEnd::Exited, 0, std::nullopt, 1000, 4, true, false},
    {"cancelled_while_running", "printf ready; exec sleep 30",
     [](ChildLimits& l, std::atomic<bool>& flag) {
       l.stop.cancel = &flag;
       // Raised from the run's own progress step once the child is running.
       l.progress = [&flag](const ChildProgress& p) -> Result<bool> {
         if (p.out == "ready") flag.store(true);
         return false;
       };
     },
     ChildEnd::Cancelled, std::nullopt, std::nullopt, 5, 0, false, false},
    {"cancelled_before_start", "printf started",
     [](ChildLimits& l, std::atomic<bool>& flag) {
       flag.store(true);
       l.stop.cancel = &flag;
     },
     ChildEnd::Cancelled, std::nullopt, std::nullopt, 0, 0, false, false},
    {"deadline", "exec sleep 30",
     [](ChildLimits& l, std::atomic<bool>&) { l.stop.deadline = Clock::now() + milliseconds(200); },
     ChildEnd::Deadline, std::nullopt, std::nullopt, 0, 0, false, false},
    {"hook_stopped", "printf ready; exec sleep 30",
     [](ChildLimits& l, std::atomic<bool>&) {
       l.progress = [](const ChildProgress& p) -> Result<bool> { return p.out == "ready"; };
     },
     ChildEnd::HookStopped, std::nullopt, std::nullopt, 5, 0, false, false},
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ChildRunEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(ChildRunEnds, EndsAsExpected) {
  const EndCase& c = GetParam();
  std::atomic<bool> flag{false};
  ChildLimits limits;
  limits.time_limit = std::chrono::seconds(20);
  if (c.setup) c.setup(limits, flag);
  ChildCommand cmd("/bin/sh");
  cmd.arg("-c").arg(c.script);
  auto run = run_child(cmd, limits);
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  EXPECT_EQ(run->end, c.end);
  EXPECT_EQ(run->exit_code(), c.exit_code);
  EXPECT_EQ(run->term_signal(), c.signal);
  EXPECT_EQ(run->out.size(), c.out_size) << run->out;
  EXPECT_EQ(run->err.size(), c.err_size) << run->err;
  EXPECT_EQ(run->out_truncated, c.out_truncated);
  EXPECT_EQ(run->err_truncated, c.err_truncated);
  EXPECT_EQ(run->wait_status.has_value(), c.end == ChildEnd::Exited);
  // Every early end comes from a limit, well before the child's own sleep.
  EXPECT_LT(run->elapsed, std::chrono::seconds(15));
}

INSTANTIATE_TEST_SUITE_P(Table, ChildRunEnds, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChildRun, ProgramNotFoundIsAnError) {
  ChildCommand cmd("/nonexistent/quillhart-test-program");
  auto run = run_child(cmd, ChildLimits{});
  ASSERT_FALSE(run.ok());
  EXPECT_NE(run.error().to_string().find("No such file"), std::string::npos) << run.error().to_string();
}

// A descendant that keeps the output open after the child's exit: the run
// ends after the grace time instead of waiting for the descendant, and says so.
TEST(ChildRun, DescendantHoldingThePipeEndsAfterTheGrace) {
  ChildCommand cmd("/bin/sh");
  cmd.arg("-c").arg("sleep 30 & echo $!");
  ChildLimits limits;
  limits.exit_grace = milliseconds(100);
  auto run = run_child(cmd, limits);
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  EXPECT_EQ(run->end, ChildEnd::Exited);
  EXPECT_TRUE(run->pipes_held_open);
  EXPECT_EQ(run->exit_code(), 0);
  EXPECT_LT(run->elapsed, std::chrono::seconds(15));
  EXPECT_FALSE(run->out.empty());
}

// The time limit bounds the run from above as well as from below, as the
// runner itself measures it (from the spawn to the reap). The runner's poll
// wakes at the limit, then kills and reaps the child: all that comes on top
// of the limit is the spawn and a few scheduling delays, tens of milliseconds
// even with two loaded cores under AddressSanitizer, so the three seconds
// between the limit and the bound are never used up by load. A run that
// overstays by as much as the limit itself cannot end before 8 s, past the
// bound whatever the load.
TEST(ChildRun, ATimedOutRunEndsAtItsLimit) {
  ChildCommand cmd("/bin/sh");
  cmd.arg("-c").arg("exec sleep 60");
  ChildLimits limits;
  limits.time_limit = 4s;
  auto run = run_child(cmd, limits);
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  EXPECT_EQ(run->end, ChildEnd::TimedOut);
  EXPECT_GE(run->elapsed, 4s);
  EXPECT_LT(run->elapsed, 7s);
}

// A descendant that let go of the captured pipes and outlives the child's
// clean exit: killed with the group when kill_group_after_exit is set, left
// running when it is not.
TEST(ChildRun, KillGroupAfterExitEndsADescendantThatLetGoOfThePipes) {
  for (const bool kill_group : {true, false}) {
    SCOPED_TRACE(kill_group ? "kill_group_after_exit" : "left alone");
    ChildCommand cmd("/bin/sh");
    // Longer than the wait below, so that only a kill ends it in time.
    cmd.arg("-c").arg("sleep 300 </dev/null >/dev/null 2>&1 & echo $!");
    ChildLimits limits;
    limits.time_limit = std::chrono::seconds(60);
    limits.kill_group_after_exit = kill_group;
    auto run = run_child(cmd, limits);
    ASSERT_TRUE(run.ok()) << run.error().to_string();
    EXPECT_EQ(run->end, ChildEnd::Exited);
    EXPECT_EQ(run->exit_code(), 0);
    EXPECT_FALSE(run->pipes_held_open);
    const pid_t descendant = static_cast<pid_t>(std::stol(run->out));
    ASSERT_GT(descendant, 1) << run->out;
    if (kill_group) {
      EXPECT_TRUE(test::eventually_gone(descendant));
    } else {
      EXPECT_TRUE(test::process_alive(descendant));
      ::kill(descendant, SIGKILL);
      EXPECT_TRUE(test::eventually_gone(descendant));
    }
  }
}

// A stop that already holds starts nothing: the command would leave a file
// behind, and the progress hook, called once a child runs, waits for that
// file, so that a child started by mistake always leaves it.
TEST(ChildRun, NothingStartsOnceTheStopHolds) {
  struct BeforeStartCase {
    const char* name;
    std::function<void(ChildLimits&, std::atomic<bool>&)> setup;
    ChildEnd end;
  };
  const std::vector<BeforeStartCase> cases = {
      {"cancelled",
       [](ChildLimits& l, std::atomic<bool>& flag) {
         flag.store(true);
         l.stop.cancel = &flag;
       },
       ChildEnd::Cancelled},
      {"deadline passed", [](ChildLimits& l, std::atomic<bool>&) { l.stop.deadline = Clock::now() - 1s; },
       ChildEnd::Deadline},
      {"deadline now", [](ChildLimits& l, std::atomic<bool>&) { l.stop.deadline = Clock::now(); },
       ChildEnd::Deadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const std::filesystem::path ran = tmp / "ran";
    std::atomic<bool> flag{false};
    ChildLimits limits;
    limits.time_limit = std::chrono::seconds(20);
    c.setup(limits, flag);
    pid_t seen = -1;
    limits.progress = [&](const ChildProgress& p) -> Result<bool> {
      seen = p.pid;
      const auto give_up = Clock::now() + 20s;
      while (!std::filesystem::exists(ran) && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
      return false;
    };
    ChildCommand cmd("/bin/sh");
    cmd.arg("-c").arg("touch \"$1\"").arg("sh").arg(ran.string());
    auto run = run_child(cmd, limits);
    ASSERT_TRUE(run.ok()) << run.error().to_string();
    EXPECT_EQ(run->end, c.end);
    EXPECT_FALSE(run->wait_status.has_value());
    EXPECT_EQ(seen, -1);
    EXPECT_FALSE(std::filesystem::exists(ran));
  }
}

TEST(ChildRun, ProgressHookErrorEndsTheRunWithIt) {
  ChildCommand cmd("/bin/sh");
  cmd.arg("-c").arg("exec sleep 30");
  ChildLimits limits;
  limits.time_limit = std::chrono::seconds(20);
  limits.progress = [](const ChildProgress&) -> Result<bool> { return AppError("hook failed"); };
  const auto start = Clock::now();
  auto run = run_child(cmd, limits);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message(), "hook failed");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
}

// The captured run's per-stream cap: a stream may fill it exactly; one byte
// more stops the run with what fits.
TEST(CaptureLimits, StreamCapIsExact) {
  struct CaptureCase {
    const char* script;
    ChildEnd end;
    size_t out_size;
    size_t err_size;
  };
  const std::string cap = std::to_string(kCaptureStreamCap);
  const std::string over = std::to_string(kCaptureStreamCap + 1);
  const std::vector<CaptureCase> cases = {
      {"head -c CAP /dev/zero", ChildEnd::Exited, kCaptureStreamCap, 0},
      {"head -c OVER /dev/zero; sleep 30", ChildEnd::OutputCap, kCaptureStreamCap, 0},
      {"head -c CAP /dev/zero >&2", ChildEnd::Exited, 0, kCaptureStreamCap},
      {"head -c OVER /dev/zero >&2; sleep 30", ChildEnd::OutputCap, 0, kCaptureStreamCap},
  };
  for (const auto& c : cases) {
    std::string script = c.script;
    for (auto [name, value] : {std::pair{"CAP", cap}, std::pair{"OVER", over}}) {
      if (const size_t at = script.find(name); at != std::string::npos) script.replace(at, std::strlen(name), value);
    }
    ChildCommand cmd("/bin/sh");
    cmd.arg("-c").arg(script);
    std::atomic<bool> cancel{false};
    auto r = run_child(cmd, capture_limits(60s, StopToken::watching(cancel)));
    ASSERT_TRUE(r.ok()) << script << ": " << r.error().to_string();
    EXPECT_EQ(r->end, c.end) << script;
    EXPECT_EQ(r->out.size(), c.out_size) << script;
    EXPECT_EQ(r->err.size(), c.err_size) << script;
    EXPECT_EQ(r->wait_status.has_value(), c.end == ChildEnd::Exited) << script;
  }
}

TEST(CaptureLimits, AProgramThatCannotStart) {
  ChildCommand cmd("/nonexistent/program");
  std::atomic<bool> cancel{false};
  auto r = run_child(cmd, capture_limits(5s, StopToken::watching(cancel)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Could not start the configured executable");
  EXPECT_EQ(r.error().os_error(), ENOENT);
}

// A job's token and every copy of it share one flag, so a cancel raised on
// one copy (another thread's) stops a run given another; a token watching a
// caller's flag sees it raised; the default token has no flag to raise.
TEST(StopToken, CopiesShareTheOwnFlagAndWatchingSeesTheCallers) {
  const StopToken job = StopToken::with_flag();
  const StopToken copy = job;
  EXPECT_FALSE(copy.cancelled());
  job.request_cancel();
  EXPECT_TRUE(copy.cancelled());

  std::atomic<bool> flag{false};
  const StopToken watching = StopToken::watching(flag);
  EXPECT_FALSE(watching.cancelled());
  flag.store(true);
  EXPECT_TRUE(watching.cancelled());
  watching.request_cancel();  // not its flag to raise: nothing changes
  EXPECT_TRUE(flag.load());

  const StopToken none;
  none.request_cancel();
  EXPECT_FALSE(none.cancelled());
  EXPECT_FALSE(none.deadline_passed(Clock::now()));

  // Cancelled before the start: nothing is started, the run ends Cancelled.
  ChildCommand cmd("/bin/sh");
  cmd.arg("-c").arg("exit 0");
  auto run = run_child(cmd, capture_limits(5s, copy));
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  EXPECT_EQ(run->end, ChildEnd::Cancelled);
  EXPECT_FALSE(run->wait_status.has_value());
}

}  // namespace
}  // namespace qh
