#pragma once
// Two machines for the tests of `quillhart remote`: a host with a session
// daemon of the built binary (its own HOME and data home, sessions running
// /bin/sh) and a project folder there, and a client whose PATH finds the ssh
// stand-in of tests/fixtures/remote first. The stand-in reaches the host as
// "build-box" and runs the remote command there; nothing talks to a real SSH
// server. The host's daemon, however it was started, is stopped at the end.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon_sandbox.h"
#include "support/run_binary.h"

namespace qh::test {

class RemoteSandbox {
 public:
  RemoteSandbox();

  DaemonSandbox& host() { return host_; }
  const DaemonSandbox& host() const { return host_; }
  // The project folder on the host (canonical).
  const std::filesystem::path& project() const { return project_; }
  Sandbox& client() { return client_; }

  // `quillhart remote helper` run on the host with `input` on its standard input.
  RunResult helper(const std::string& input) const;
  // `quillhart remote ARGS...` run on the client, with `input` and extra settings.
  RunResult remote(std::vector<std::string> args, const std::string& input = {},
                   const std::map<std::string, std::string>& env = {}) const;
  // `remote add lab build-box <project> --binary <built binary>`: the saved id.
  std::string add_lab();

 private:
  DaemonSandbox host_;
  std::filesystem::path project_;
  Sandbox client_;
};

// A request line: {"id":..,"workspace":..,"operation":OP} and a line feed.
std::string remote_request_line(const std::string& id, const std::string& workspace, const std::string& operation);
// The reply a helper or client printed, parsed.
nlohmann::json remote_reply_of(const RunResult& r);
// The request id the command announced on standard error for a change, or
// nothing.
std::string remote_announced_request(const RunResult& r);
// The bytes of a read result's chunks, decoded and joined.
std::string remote_chunks_text(const nlohmann::json& read_result);

}  // namespace qh::test
