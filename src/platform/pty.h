#pragma once
// Pseudo-terminals: opening a pair of a given size, starting a program on the
// slave side as the controlling terminal of a new session, reading the
// master until the child's side is gone, window sizes, the user's login
// shell, and the raw mode of the user's own terminal.
//
// Descriptors handed out here belong to the caller and are close-on-exec.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/child_exec.h"

struct termios;

namespace qh::platform {

struct WindowSize {
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool operator==(const WindowSize&) const = default;
};

struct PtyDescriptors {
  int master = -1;
  int slave = -1;
};

// A new pseudo-terminal pair with the given size (pixel sizes 0).
Result<PtyDescriptors> pty_open(WindowSize size);

// Starts `image` on the slave: the child gets default dispositions for every
// signal that can be caught, an empty signal mask, a new session with the
// terminal as its controlling terminal and as descriptors 0 to 2, no other
// descriptor, and `cwd` as its working directory (unchanged when empty).
// Only async-signal-safe calls run between fork and exec. Gives the child's
// process id, or the operating-system error of the step that failed (the
// exec's own error when the program could not be started; the child is then
// reaped). With `before_exec`, the child waits before its exec until that
// hook, called in the parent with the child's id, has returned: true lets
// the program start; false (or the parent's death meanwhile) ends the child
// without running it, and the spawn fails with ECANCELED.
Result<pid_t> pty_spawn(int slave_fd, const ExecImage& image, const std::string& cwd,
                        const std::function<bool(pid_t)>& before_exec = {});

// One read from a master. End of output (0) is end of file, or EIO, which
// Linux reports once the last descriptor of the slave side has closed.
// Interrupted reads are retried, and a non-blocking master is waited on;
// other errors are returned.
Result<size_t> pty_read(int master_fd, char* buf, size_t len);

// Reads only what is waiting now, without blocking: 0 when nothing is (or
// the output has ended, which the next pty_read then reports).
Result<size_t> pty_read_ready(int master_fd, char* buf, size_t len);

// Sets the window size of a terminal (TIOCSWINSZ; pixel sizes 0).
Status terminal_set_window_size(int fd, WindowSize size);
// The window size of a terminal (TIOCGWINSZ).
Result<WindowSize> terminal_window_size(int fd);
bool is_terminal(int fd);
// Whether `fd` is a terminal that writes a line feed as it is, without the
// carriage return before it (raw mode): text for it ends lines with CR LF.
bool terminal_output_is_raw(int fd);

// The default shell: `shell_var` (the SHELL value of the environment the
// child gets) when set and not empty, else the user's password entry, else
// /bin/sh.
std::string default_shell(const std::optional<std::string>& shell_var);

// The settings of a terminal, to be put back later.
class SavedTerminalMode {
 public:
  SavedTerminalMode();
  ~SavedTerminalMode();
  SavedTerminalMode(SavedTerminalMode&&) noexcept;
  SavedTerminalMode& operator=(SavedTerminalMode&&) noexcept;

 private:
  friend Result<SavedTerminalMode> terminal_enter_raw_mode(int fd);
  friend Status terminal_restore_mode(int fd, const SavedTerminalMode& saved);
  std::unique_ptr<struct ::termios> settings_;
};

// What gives the screen of a terminal back after a full-screen program:
// leave the alternate screens, show the cursor, wrap lines again and reset
// character attributes.
inline constexpr std::string_view kTerminalScreenRestore = "\x1b[?1049l\x1b[?47l\x1b[?25h\x1b[?7h\x1b[0m";

// Puts a terminal into raw mode (no echo, no line editing, no signals from
// keys, no output processing) and gives the settings it had.
Result<SavedTerminalMode> terminal_enter_raw_mode(int fd);
// Puts saved settings back, once pending output has been written.
Status terminal_restore_mode(int fd, const SavedTerminalMode& saved);

}  // namespace qh::platform
