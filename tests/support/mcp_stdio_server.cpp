/*
 * Runs `quillhart mcp` as a child speaking JSON-RPC over its standard input and output, one
 * message per line, and sends tools/call requests to it. A failed start is reported through gtest
 * and leaves out_ null, which call() then reports. finish() ends a session by closing both pipes
 * and reaping the child, and is reached from the destructor and from kill_hard().
 */
#include "support/mcp_stdio_server.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "process_group/child_command.h"

namespace qh::test {

McpStdioServer::McpStdioServer(const Sandbox& sb, std::vector<std::string> args)
    : McpStdioServer(sb, [&] {
        McpStdioOptions options;
        options.args = std::move(args);
        return options;
      }()) {}

McpStdioServer::McpStdioServer(const Sandbox& sb, McpStdioOptions options) {
  ChildCommand cmd(quillhart_binary());
  // The environment is cleared, so the child sees only the sandbox's variables, overridden by
  // options.env.
  cmd.arg("mcp").args(options.args).env_clear();
  auto env = sb.env;
  for (const auto& [k, v] : options.env) env[k] = v;
  for (const auto& [k, v] : env) cmd.env_set(k, v);
  cmd.current_dir(options.cwd.value_or(sb.work()));
  cmd.stdin_mode(Stdio::Pipe).stdout_mode(Stdio::Pipe);
  UniqueFd err;
  if (options.stderr_file) {
    // The file is created or truncated with mode 0600.
    err = UniqueFd(::open(options.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(err.valid()) << *options.stderr_file;
    cmd.stderr_fd(err.get());
  } else {
    cmd.stderr_mode(Stdio::Null);
  }
  auto child = cmd.spawn();
  EXPECT_TRUE(child.ok()) << child.error().to_string();
  if (!child.ok()) return;
  child_.emplace(std::move(*child));
  in_ = child_->take_stdin();
  // fdopen takes over the released descriptor, so fclose in finish() closes it.
  out_ = ::fdopen(child_->take_stdout().release(), "r");
}

McpStdioServer::~McpStdioServer() { (void)finish(); }

std::optional<int> McpStdioServer::finish() {
  // Closing standard input first gives the server end of input, so the wait below can return.
  in_.reset();
  if (out_) ::fclose(out_);
  out_ = nullptr;
  // A second finish, or one after a failed start, returns nothing.
  if (!child_) return std::nullopt;
  auto status = child_->wait();
  child_.reset();
  EXPECT_TRUE(status.ok()) << status.error().to_string();
  return status.ok() ? std::optional<int>(*status) : std::nullopt;
}

std::optional<int> McpStdioServer::kill_hard() {
  if (child_) {
    // SIGKILL first, then finish() reaps and hands back the raw wait status.
    EXPECT_EQ(::kill(child_->pid(), SIGKILL), 0);
  }
  return finish();
}

nlohmann::json McpStdioServer::call(std::string_view tool, const nlohmann::json& arguments) {
  if (!out_) {
    ADD_FAILURE() << "the server did not start";
    return nullptr;
  }
  // Each request takes the next id; the reply read back is simply the next output line, whatever
  // id it carries.
  const nlohmann::json message = {{"jsonrpc", "2.0"},
                                  {"id", ++id_},
                                  {"method", "tools/call"},
                                  {"params", {{"name", tool}, {"arguments", arguments}}}};
  const std::string line = message.dump() + "\n";
  EXPECT_EQ(::write(in_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  char* buf = nullptr;
  size_t cap = 0;
  const ssize_t n = ::getline(&buf, &cap, out_);
  // n counts the newline too; end of output or a read error leaves reply empty.
  std::string reply = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  ::free(buf);
  if (reply.empty()) {
    ADD_FAILURE() << "the server closed its output";
    return nullptr;
  }
  // parse throws on text that is not JSON; a reply without result yields null.
  return nlohmann::json::parse(reply)["result"];
}

}  // namespace qh::test
