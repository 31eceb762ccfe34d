/*
 * Checks the pseudo-terminal helpers: opening a pair with a window size and changing that size,
 * entering raw mode and undoing it, choosing the default shell, and reading after the terminal
 * side has closed.
 */
#include "platform/pty.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

namespace qh::platform {
namespace {

// Closes whichever descriptor is still open when a test ends; a test that closes one itself sets
// it to -1 so it is not closed twice.
struct Pair {
  PtyDescriptors fds;
  ~Pair() {
    if (fds.master >= 0) ::close(fds.master);
    if (fds.slave >= 0) ::close(fds.slave);
  }
};

TEST(Pty, OpensAPairOfTheGivenSizeAndResizesIt) {
  auto opened = pty_open({40, 12});
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  Pair pair{*opened};
  EXPECT_TRUE(is_terminal(pair.fds.slave));
  auto size = terminal_window_size(pair.fds.slave);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, (WindowSize{40, 12}));
  // A size set through the master is read back through the slave.
  ASSERT_TRUE(terminal_set_window_size(pair.fds.master, {132, 50}).ok());
  EXPECT_EQ(*terminal_window_size(pair.fds.slave), (WindowSize{132, 50}));
}

TEST(Pty, RawModeIsEnteredAndTheOldSettingsComeBack) {
  auto opened = pty_open({80, 24});
  ASSERT_TRUE(opened.ok());
  Pair pair{*opened};
  struct termios before {};
  ASSERT_EQ(::tcgetattr(pair.fds.slave, &before), 0);
  // A new terminal starts in canonical mode, so the checks below show a real change.
  ASSERT_TRUE(before.c_lflag & ICANON);
  EXPECT_FALSE(terminal_output_is_raw(pair.fds.slave));
  auto saved = terminal_enter_raw_mode(pair.fds.slave);
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  struct termios raw {};
  ASSERT_EQ(::tcgetattr(pair.fds.slave, &raw), 0);
  // Raw mode turns off line editing, echo, signal keys and output processing.
  EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_FALSE(raw.c_oflag & OPOST);
  EXPECT_TRUE(terminal_output_is_raw(pair.fds.slave));
  ASSERT_TRUE(terminal_restore_mode(pair.fds.slave, *saved).ok());
  EXPECT_FALSE(terminal_output_is_raw(pair.fds.slave));
  struct termios after {};
  ASSERT_EQ(::tcgetattr(pair.fds.slave, &after), 0);
  // Restoring puts back exactly the flags that were saved when raw mode was entered.
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  // Something that is not a terminal has no mode to change.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // A pipe is no terminal: raw mode fails on it and its output never counts as raw.
  EXPECT_FALSE(terminal_enter_raw_mode(p[0]).ok());
  EXPECT_FALSE(terminal_output_is_raw(p[1]));
  ::close(p[0]);
  ::close(p[1]);
}

TEST(Pty, DefaultShellPrefersTheVariableThenThePasswordEntry) {
  EXPECT_EQ(default_shell(std::string("/opt/fish")), "/opt/fish");
  const std::string fallback = default_shell(std::nullopt);
  EXPECT_FALSE(fallback.empty());
  EXPECT_EQ(fallback.front(), '/');
  // An empty value counts as none, so both calls fall back to the same absolute path.
  EXPECT_EQ(default_shell(std::string()), fallback);
}

TEST(Pty, ReadingAfterTheTerminalSideClosedIsEndOfOutput) {
  auto opened = pty_open({80, 24});
  ASSERT_TRUE(opened.ok());
  Pair pair{*opened};
  ASSERT_EQ(::write(pair.fds.slave, "hi", 2), 2);
  ::close(pair.fds.slave);
  pair.fds.slave = -1;
  char buf[16];
  auto n = pty_read(pair.fds.master, buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hi");
  n = pty_read(pair.fds.master, buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  // Data written before the close is still read, and then a read of 0 bytes marks the end rather
  // than an error.
  EXPECT_EQ(*n, 0u);
}

}  // namespace
}  // namespace qh::platform
