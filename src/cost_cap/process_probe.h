#pragma once
// What the system says of a process: whether it exists, whether it is
// stopped, its owner and its command name, as `ps` reports them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qh {

struct ProcessProbe {
  bool exists = false;
  bool stopped = false;
  std::optional<uint32_t> uid;
  std::optional<std::string> command;

  bool operator==(const ProcessProbe&) const = default;
};

// Reads the output of `ps -o stat=,uid=,comm= -p PID` for a process that
// exists: the state stopped when its field holds a `T`, the uid as an
// unsigned 32-bit decimal (an optional leading "+"), the command as the
// remaining fields joined by single blanks. Missing fields leave their parts
// unknown.
ProcessProbe parse_ps_probe(std::string_view output);

// kill(pid, 0) first (any failure but EPERM: the process does not exist),
// then `ps`; when `ps` cannot be run, the process exists with nothing else
// known.
ProcessProbe probe_process(uint32_t pid);

// SIGSTOP or SIGCONT to the process; the system's error on failure.
Status send_sigstop(uint32_t pid);
Status send_sigcont(uint32_t pid);

}  // namespace qh
