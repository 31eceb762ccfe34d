#pragma once
// Removing a folder and everything in it from inside a signal handler: only
// system calls that are safe there (no allocation, no locks, no stdio), the
// folders read with the system's own directory listing call into a buffer
// on the stack.

namespace qh::platform {

// Removes `name` in the open folder `dir_fd` (AT_FDCWD: the working
// directory): a folder with everything below it, never following a link
// (a link is removed, not what it leads to), or any other single entry.
// Folders nested deeper than a handler's stack should hold are left with
// what they contain. Whatever cannot be removed stays; nothing is reported.
void remove_tree_signal_safe(int dir_fd, const char* name) noexcept;

}  // namespace qh::platform
