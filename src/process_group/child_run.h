#pragma once
// The one runner of short external commands: a prepared command (or a child
// already started with both outputs piped and leading its own group) is run
// to its end under one set of limits, and one result tells how it ended.
// The wait is driven by events: poll on the two pipes and on the child's
// exit descriptor, woken early only for the next limit or progress step.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qh {

class ChildCommand;
class ChildProcess;

// When a run must stop early: a cancel flag another thread may raise and a
// deadline on the monotonic clock. A token either watches a flag its caller
// keeps alive (watching) or shares a flag of its own among all its copies
// (with_flag: a job whose stop another thread requests). The default token
// has neither and never stops a run.
struct StopToken {
  const std::atomic<bool>* cancel = nullptr;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Set by with_flag: the flag `cancel` points at, alive while a copy is.
  std::shared_ptr<std::atomic<bool>> own_flag;

  // A fresh flag, not raised, shared by every copy of the token.
  static StopToken with_flag() {
    StopToken token;
    token.own_flag = std::make_shared<std::atomic<bool>>(false);
    token.cancel = token.own_flag.get();
    return token;
  }
  // Watches `flag`, which must outlive every run the token is given to.
  static StopToken watching(const std::atomic<bool>& flag) {
    StopToken token;
    token.cancel = &flag;
    return token;
  }

  bool cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_acquire); }
  bool deadline_passed(std::chrono::steady_clock::time_point now) const { return deadline && now >= *deadline; }
  // Raises the token's own flag (read with acquire ordering); a token made
  // without with_flag has none, and the call changes nothing.
  void request_cancel() const {
    if (own_flag) own_flag->store(true, std::memory_order_release);
  }
};

// What happens when a stream passes its cap.
enum class CapOverflow : uint8_t {
  Stop,   // keep what fits, then end the run (ChildEnd::OutputCap)
  Drain,  // keep what fits, read and drop the rest, mark the stream truncated
};

// How a run ended.
enum class ChildEnd : uint8_t {
  Exited,       // the child exited by itself
  TimedOut,     // the run's own time limit passed
  OutputCap,    // a stream passed its cap under CapOverflow::Stop
  Cancelled,    // the stop token's flag was raised
  Deadline,     // the stop token's deadline passed
  HookStopped,  // the progress hook asked for the stop
};

// What a progress hook sees: everything captured so far and the child's id.
struct ChildProgress {
  std::string_view out;
  std::string_view err;
  pid_t pid = -1;
};
// Called after each round of reads and at least every `progress_every`:
// true ends the run as HookStopped; an error ends it with that error.
using ChildProgressHook = std::function<Result<bool>(const ChildProgress&)>;

inline constexpr uint64_t kUnlimitedStream = std::numeric_limits<uint64_t>::max();

struct ChildLimits {
  std::chrono::steady_clock::duration time_limit = std::chrono::hours(24 * 365);
  uint64_t stream_cap = kUnlimitedStream;  // per stream
  CapOverflow on_cap = CapOverflow::Stop;
  // After the exit, how long a descendant may hold a pipe open before the
  // run ends without it (pipes_held_open).
  std::chrono::milliseconds exit_grace{500};
  // Kill the child's group after a normal exit too, so nothing it started
  // outlives the run.
  bool kill_group_after_exit = false;
  StopToken stop;
  ChildProgressHook progress;
  std::chrono::milliseconds progress_every{20};
  // When set, a failure to start the child (run_child) carries this context.
  const char* start_context = nullptr;
};

// A whole time limit given in seconds, clamped so that very large values
// mean "no practical limit" instead of overflowing.
std::chrono::steady_clock::duration child_limit_secs(uint64_t secs);

// Each stream of a captured run is kept up to this size.
inline constexpr uint64_t kCaptureStreamCap = 2 * 1024 * 1024;

// The limits of a run whose output is read once it ends (an agent program,
// gh): `time_limit`, each stream capped at kCaptureStreamCap (passing it
// ends the run), 300 ms for the pipes after the exit, the whole group killed
// at the end whatever happened, and "Could not start the configured
// executable" around a start failure.
ChildLimits capture_limits(std::chrono::steady_clock::duration time_limit, StopToken stop = {});

struct ChildRunResult {
  std::string out;  // raw bytes, at most the cap
  std::string err;
  ChildEnd end = ChildEnd::Exited;
  // The raw wait status of a child that exited by itself (end Exited).
  std::optional<int> wait_status;
  // From the spawn (run_child) or from taking the started child
  // (run_started_child) until it was reaped.
  std::chrono::steady_clock::duration elapsed{};
  bool out_truncated = false;
  bool err_truncated = false;
  // Exited, but a descendant still held a pipe when the grace time ran out.
  bool pipes_held_open = false;

  bool truncated() const { return out_truncated || err_truncated; }
  // The exit code of a child that exited normally; nothing after a signal
  // or an early end.
  std::optional<int> exit_code() const;
  // The signal that ended a child that exited by itself, if one did.
  std::optional<int> term_signal() const;
  // The streams as text, invalid UTF-8 replaced by U+FFFD; `out` and `err`
  // stay bytes for a caller that insists on valid UTF-8.
  std::string out_text() const;
  std::string err_text() const;
};

// Starts `command` with standard input empty (or the descriptor the caller
// gave it with stdin_fd), both outputs piped and, unless it asked for a
// session of its own, leading a new process group; then runs
// it as below. Nothing is started when the stop token already holds (end
// Cancelled or Deadline). A start failure is the system error.
Result<ChildRunResult> run_child(ChildCommand& command, const ChildLimits& limits);

// Runs a started child whose standard output and error are pipes and that
// leads its own process group: takes both pipe ends (closed on return) and
// reads them until the child has exited and both reached end of file, or a
// limit ends the run. On every early end and every failure the child's group
// is killed; the child is always reaped. Errors: "Missing stdout pipe",
// "Missing stderr pipe", "Could not configure output capture", or the system
// error of a read, poll or wait.
Result<ChildRunResult> run_started_child(ChildProcess& child, const ChildLimits& limits);

}  // namespace qh
