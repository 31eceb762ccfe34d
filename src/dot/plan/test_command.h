#pragma once
// Which test commands a task may run. A command the brain planned or an MCP
// client sent runs through /bin/sh, so only a short, single command without
// shell operators passes: a well-known test runner with a test subcommand, or
// exactly the command the project's memory records as its tests.

#include <optional>
#include <string>
#include <string_view>

namespace qh {

// The verdict on one test command: the command to run, or why it may not.
struct TestCommandVerdict {
  // The command with surrounding white space removed, when it may run.
  std::optional<std::string> accepted;
  // The refusal in plain words, without a final period; empty when accepted.
  std::string refusal;

  bool allowed() const { return accepted.has_value(); }
};

// Longest command accepted, in characters after trimming.
inline constexpr size_t kTestCommandMaxChars = 300;

// Judges `command`; `recorded` is the project's recorded test command, which
// admits a program the runner table does not know (never a runner's other
// subcommands). Runs nothing and touches no file.
TestCommandVerdict test_command_check_allowed(std::string_view command, std::optional<std::string_view> recorded);

// Reads a command's words one by one, split at white space, skipping leading
// environment assignments ("CI=1") until the program word.
class TestCommandWords {
 public:
  explicit TestCommandWords(std::string_view command) : rest_(command) {}
  // The next word: the program on the first call (nothing when every word is
  // an assignment), then each later word as it stands.
  std::optional<std::string_view> next();

 private:
  std::optional<std::string_view> next_raw();

  std::string_view rest_;
  bool program_found_ = false;
};

}  // namespace qh
