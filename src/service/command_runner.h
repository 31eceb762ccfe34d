#pragma once
// How the service code runs launchctl, plutil, systemctl and journalctl: one
// interface, so that tests can answer in their place, over the bounded
// runner in production.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "process_group/bounded.h"

namespace qh {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the vector (program first). A command that cannot be started or
  // runs past the limit fails with "cannot run {}" (the vector joined by
  // spaces) and the runner's error as cause; a non-zero exit is no error.
  virtual Result<ChildRunResult> run(const std::vector<std::string>& argv) = 0;
};

// The production runner: run_bounded_command with a 60-second limit and the
// inherited environment.
class BoundedCommandRunner final : public CommandRunner {
 public:
  Result<ChildRunResult> run(const std::vector<std::string>& argv) override;
};

// "exit {} {}": the exit code (-1 after a signal), then the lines of standard
// error and after them those of standard output, as
// escape_control_chars_by_line shows them.
std::string command_failure_detail(const ChildRunResult& output);

}  // namespace qh
