#pragma once
// A tiny HTTP server on 127.0.0.1 (port chosen by the system) for tests of
// code that runs curl: it answers each request with a fixed status, or never
// answers at all, and records the request heads and bodies it received.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/accept_loop.h"

namespace qh::test {

class LoopbackHttpServer {
 public:
  // status 0: accept connections and read them, but never answer.
  explicit LoopbackHttpServer(int status);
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

  int status_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> bodies_;
  std::optional<AcceptLoop> loop_;  // last: it ends before what it serves with
};

// A loopback port with nothing listening on it.
uint16_t closed_loopback_port();

}  // namespace qh::test
