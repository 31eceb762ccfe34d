#pragma once
// A CommandRunner for the service tests: records every command line (joined
// by single spaces) and answers from a table, or with `fallback` for a line
// the table does not hold.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <csignal>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "service/command_runner.h"

namespace qh::test {

// A finished run as the runner reports it: exited with `code`, or ended by a
// signal when `code` is -1.
inline ChildRunResult ran(std::string out, std::string err, int code) {
  ChildRunResult run;
  run.out = std::move(out);
  run.err = std::move(err);
  run.wait_status = code < 0 ? SIGKILL : (code & 0xff) << 8;
  return run;
}

class RecordingRunner final : public CommandRunner {
 public:
  std::map<std::string, ChildRunResult> answers;
  ChildRunResult fallback = ran({}, {}, 0);
  std::vector<std::string> calls;

  Result<ChildRunResult> run(const std::vector<std::string>& argv) override {
    const std::string line = fmt::format("{}", fmt::join(argv, " "));
    calls.push_back(line);
    auto it = answers.find(line);
    return it == answers.end() ? fallback : it->second;
  }
  void answer(const std::string& line, int code, std::string out = {}, std::string err = {}) {
    answers[line] = ran(std::move(out), std::move(err), code);
  }
};

}  // namespace qh::test
