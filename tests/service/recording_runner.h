#pragma once
// A CommandRunner for the service tests: records every command line (joined
// by single spaces) and answers from a table, or with `fallback` for a line
// the table does not hold.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "service/command_runner.h"

namespace qh::test {

class RecordingRunner final : public CommandRunner {
 public:
  std::map<std::string, CapturedOutput> answers;
  CapturedOutput fallback;  // exit 0, no output
  std::vector<std::string> calls;

  Result<CapturedOutput> run(const std::vector<std::string>& argv) override {
    const std::string line = fmt::format("{}", fmt::join(argv, " "));
    calls.push_back(line);
    auto it = answers.find(line);
    return it == answers.end() ? fallback : it->second;
  }
  void answer(const std::string& line, int code, std::string out = {}, std::string err = {}) {
    answers[line] = CapturedOutput{std::move(out), std::move(err), code};
  }
};

}  // namespace qh::test
