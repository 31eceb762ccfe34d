#pragma once
// `quillhart mcp serve` started for a test, and the raw-socket client the
// tests talk to it with: whole requests, requests written in slow pieces,
// connections left silent or half closed, and the answers parsed back.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/unique_fd.h"
#include "support/run_binary.h"

namespace qh::test {

class LoggedChild;

// The server on 127.0.0.1 and a port of the system's choosing, its standard
// error collected. Killed (with its process group) when the object ends.
class ServeProcess {
 public:
  // Starts `quillhart mcp [mcp_args] serve [serve_args]` (with `--bind
  // 127.0.0.1:0` unless they bind elsewhere)
  // with the sandbox's environment and `env`, and waits for the start-up
  // line; throws with what the server said when it ends first.
  ServeProcess(const Sandbox& sb, std::vector<std::string> serve_args, std::map<std::string, std::string> env = {},
               std::vector<std::string> mcp_args = {});
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const;
  std::string url(const std::string& path) const;
  // Standard error so far.
  std::string err() const;
  // Sends `sig` to the server.
  void signal(int sig) const;
  // Waits for the server to end, at most `limit`: its raw wait status, or
  // nothing when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until standard error holds `text` `times` times.
  bool wait_err(const std::string& text, size_t times = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  std::unique_ptr<LoggedChild> child_;
  uint16_t port_ = 0;
};

// One parsed answer.
struct HttpAnswer {
  int status = 0;  // 0: the server closed without answering
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  std::string raw;
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(const std::string& name) const;
};
HttpAnswer parse_http_answer(std::string raw);

// A connection to port `port` of `host`, an address as parse_socket_address
// reads it ("127.0.0.1", "[::1]").
UniqueFd http_connect(uint16_t port, const std::string& host = "127.0.0.1");
// Reads until the server closes (or `limit` passes) and parses the answer.
HttpAnswer http_read_answer(int fd, std::chrono::milliseconds limit = std::chrono::seconds(30));
// Connects, writes `request`, and reads the answer.
HttpAnswer http_exchange(uint16_t port, const std::string& request, const std::string& host = "127.0.0.1");

// A `POST /mcp` with a JSON body, a bearer token (none: no header) and
// extra header lines ("Name: value").
std::string mcp_post(const std::string& body, const std::optional<std::string>& token,
                     const std::vector<std::string>& extra_headers = {});

// The key text `quillhart admin key create` prints for these arguments
// (after "admin key create"); throws when it fails.
std::string create_api_key(const Sandbox& sb, const std::vector<std::string>& args);

}  // namespace qh::test
