#pragma once
// The failing-tool stand-in (tests/fixtures/failing-tool) set up for one
// program: the calls a test picks fail with the standard error it chose, and
// every other call reaches the real program further along PATH.

#include <filesystem>
#include <string>

namespace qh::test {

struct FailingCalls {
  std::string program;      // the name it is called by: git, curl, tar
  std::string stderr_text;  // what a failing call prints on standard error
  int status = 1;           // a failing call's exit status
  std::string match;        // a shell pattern over the arguments joined by blanks; empty: every call
  bool drain = false;       // a failing call first reads its standard input to the end
};

// Copies the stand-in into `folder` (made when missing) under the program's
// name, with the files that drive it beside it. The folder goes first on the
// PATH of whatever should meet the stand-in.
void install_failing_tool(const std::filesystem::path& folder, const FailingCalls& calls);

}  // namespace qh::test
