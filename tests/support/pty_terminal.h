#pragma once
// Runs a program on a pseudo-terminal as a user's terminal would: its
// standard streams on the slave side, which is also its controlling
// terminal, and the test at the master, typing and reading what the program
// shows. Output is collected by a thread of the test all along, so the
// program never waits on a full terminal.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/pty_sessions.h"
#include "support/run_binary.h"
#include "support/build_paths.h"

namespace qh::test {

struct PtyRunOptions {
  std::vector<std::string> args;           // after the program name
  std::map<std::string, std::string> env;  // added to / overriding the sandbox's
  std::optional<std::filesystem::path> cwd;  // default: the sandbox's work dir
  std::string program = qh::test::quillhart_binary();
  uint16_t cols = 100;
  uint16_t rows = 30;
  // Standard input on a second terminal of its own (not the controlling
  // one), so that close_input() ends the input without hanging up on the
  // program.
  bool separate_input = false;
};

class PtyTerminal {
 public:
  explicit PtyTerminal(PtyRunOptions options);
  // Ends the program's process group if it still runs, and reaps it.
  ~PtyTerminal();
  PtyTerminal(const PtyTerminal&) = delete;
  PtyTerminal& operator=(const PtyTerminal&) = delete;

  pid_t pid() const { return pid_; }

  // Types bytes at the terminal (all of them, however long).
  void type(std::string_view bytes);
  // Hangs up the separate input terminal: the program reads end of input.
  void close_input();
  // Changes the terminal's window size.
  void resize(uint16_t cols, uint16_t rows);
  // The terminal's current settings (of the input terminal).
  struct termios modes() const;

  // Everything shown so far.
  std::string output() const;
  size_t output_size() const;
  // Waits until the output from byte `from` on contains `text`.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30),
                size_t from = 0) const;
  // Waits for the program to end: its exit status, 128 + the signal that
  // ended it, or nothing at the limit. Once it gives a status, everything
  // the program wrote to the terminal is in output().
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  void read_loop();

  pid_t pid_ = -1;
  std::optional<int> status_;
  int master_ = -1;
  int slave_ = -1;  // kept open: the terminal's settings stay readable
  int input_master_ = -1;
  int input_slave_ = -1;
  int stop_[2] = {-1, -1};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string output_;
  // Written at the terminal's own end once the program has ended, and taken
  // out of the output again when it is read: the program's words are all in
  // by then.
  std::string drain_mark_;
  bool drained_ = false;
  std::thread reader_;
};

// Starts a program on a terminal with the sandbox's environment and work
// directory.
std::unique_ptr<PtyTerminal> start_on_terminal(const Sandbox& sb, PtyRunOptions options);

}  // namespace qh::test
