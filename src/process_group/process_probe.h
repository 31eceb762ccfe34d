#pragma once
// Whether a process still exists, by its id.

#include <cstdint>

namespace qh {

// True when `kill(pid, 0)` succeeds for a pid from 1 to 2147483647. Zero is
// no process (a signal to 0 would reach the caller's own process group), and
// larger values name none either; neither is probed.
bool process_exists(uint32_t pid);
// The same, but a process that exists under another user (the probe refused
// for lack of permission) counts as existing too.
bool process_exists_any_owner(uint32_t pid);

}  // namespace qh
