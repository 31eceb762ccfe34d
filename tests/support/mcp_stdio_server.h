#pragma once
// One `quillhart mcp` kept running for an end-to-end test: tool calls written
// one at a time over its standard input, each answer read before the next.

#include <stdio.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/unique_fd.h"
#include "process_group/child_process.h"
#include "support/run_binary.h"

namespace qh::test {

struct McpStdioOptions {
  std::vector<std::string> args;              // after `mcp`
  std::map<std::string, std::string> env;     // over the sandbox's
  std::optional<std::filesystem::path> cwd;   // default: the sandbox's work dir
  std::optional<std::filesystem::path> stderr_file;  // default: discarded
};

class McpStdioServer {
 public:
  McpStdioServer(const Sandbox& sb, McpStdioOptions options);
  McpStdioServer(const Sandbox& sb, std::vector<std::string> args);
  // Closes the server's input and waits for it to end.
  ~McpStdioServer();
  McpStdioServer(const McpStdioServer&) = delete;
  McpStdioServer& operator=(const McpStdioServer&) = delete;

  // Closes the server's input and waits for it to end: its wait status, or
  // nothing when it never started or has ended already.
  std::optional<int> finish();
  // Kills the server with SIGKILL, as a crash would, and reaps it: its wait
  // status, or nothing when it never started or has ended already.
  std::optional<int> kill_hard();

  // The `result` of one tools/call; null (and a test failure) when the server
  // closed its output.
  nlohmann::json call(std::string_view tool, const nlohmann::json& arguments);

 private:
  std::optional<ChildProcess> child_;
  UniqueFd in_;
  FILE* out_ = nullptr;
  int id_ = 0;
};

}  // namespace qh::test
