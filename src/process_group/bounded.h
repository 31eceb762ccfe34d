#pragma once
// The one way the program runs a short external command and waits for it:
// new session, stdin on /dev/null, both streams drained without blocking, a
// time limit, optional per-stream caps, and the whole group killed on a bad end.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "process_group/child_run.h"

namespace qh {

class ChildCommand;
class ChildProcess;

// Means "no cap" for a bounded run.
inline constexpr uint64_t kNoOutputCap = std::numeric_limits<uint64_t>::max();
// The per-stream cap run_bounded_command applies, so that a flooding child
// cannot grow memory without bound for the whole of a long time limit.
inline constexpr uint64_t kBoundedCommandOutputCap = 64ull * 1024 * 1024;

// Waits for a child that was spawned with standard output and standard
// error as pipes and that leads its own process group. Takes both pipe ends
// out of the handle (closed on return), reads them without blocking until
// the child has exited and both reached end of file, the time limit (whole
// seconds) passes, or a descendant holds a pipe open 500 ms after the exit.
// `cap` applies to each stream; exceeding it fails with "Command output
// exceeded {}KiB; narrow the request". The run ends Exited (pipes_held_open
// when a descendant held a pipe) or TimedOut. On every end but a clean exit,
// and on every failure, the child's group is killed and the child reaped;
// after a clean exit the child is reaped.
Result<ChildRunResult> run_bounded_command(ChildProcess& child, uint64_t timeout_secs, uint64_t cap);

// The same bounded run for a command given as argv (PATH search when argv[0]
// has no slash), started here in a session of its own with the cap above. `allowlist` absent: the
// child inherits the environment; present: only the fixed allow-list plus
// these names are passed on. The run ends Exited (a time-out is an error);
// its exit_code() is empty when a signal ended the child.
Result<ChildRunResult> run_bounded_command(const std::vector<std::string>& argv, uint64_t timeout_secs,
                                           const std::optional<std::vector<std::string>>& allowlist = std::nullopt);

// Starts a prepared command (standard output and standard error piped) as
// the leader of a new process group and waits for it within the limit and
// the per-stream cap. A time-out, a stop by the token or a descendant holding
// a pipe open after the exit is an error; a non-zero exit is not.
Result<ChildRunResult> run_workspace_command(ChildCommand& command, uint64_t timeout_secs, uint64_t cap,
                                             const StopToken& stop = {});

// The limits of the bounded runs above: the whole-second time limit, the
// per-stream cap that ends the run, a 500 ms grace after the exit.
ChildLimits bounded_limits(uint64_t timeout_secs, uint64_t cap, const StopToken& stop);

}  // namespace qh
