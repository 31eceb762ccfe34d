#pragma once
// A tiny HTTP server on 127.0.0.1 (port chosen by the system) for tests of
// code that runs curl or probes a server: it answers each request with a
// fixed status, a reply the test gives, or never at all, and records the request heads and bodies it received.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/accept_loop.h"

namespace qh::test {

// How the server answers one request.
struct HttpReply {
  enum class Kind {
    Bytes,          // `bytes`, a whole response (head and body), then the connection closes
    EndlessChunks,  // a chunked 200 whose body never ends, until the client goes away
    Hold,           // no answer; the connection stays open until the server ends
  };
  Kind kind = Kind::Bytes;
  std::string bytes;
};
// A whole response: "HTTP/1.1 {status} X", its Content-Length, "Connection:
// close" and the body.
HttpReply http_reply(int status, const std::string& body);

// Chooses the reply from the request target ("/releases/latest.json").
using HttpRoute = std::function<HttpReply(const std::string& target)>;

// Answers with the file below `dir` named by the target, its content being
// a whole HTTP response (as `openssl s_server -HTTP` serves the same tree),
// or 404 when there is none.
HttpRoute serve_response_files(std::filesystem::path dir);

class LoopbackHttpServer {
 public:
  // status 0: accept connections and read them, but never answer.
  explicit LoopbackHttpServer(int status);
  explicit LoopbackHttpServer(HttpRoute route);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  // The request heads (request line and headers) received so far.
  std::vector<std::string> requests() const;
  // The request bodies (as long as their Content-Length says), in the same
  // order.
  std::vector<std::string> bodies() const;

 private:
  void serve_connection(AcceptLoop& loop, int conn);

  HttpRoute route_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> bodies_;
  std::optional<AcceptLoop> loop_;  // last: it ends before what it serves with
};

// A loopback port with nothing listening on it.
uint16_t closed_loopback_port();

}  // namespace qh::test
