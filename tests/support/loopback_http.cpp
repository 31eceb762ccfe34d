#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace qh::test {

namespace {

int bound_loopback_socket(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// The Content-Length a request head declares; 0 without one.
size_t content_length(const std::string& head) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return static_cast<size_t>(std::strtoull(head.c_str() + at + 17, nullptr, 10));
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(int status) : status_(status) {
  const int fd = bound_loopback_socket(port_);
  if (::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("listen");
  }
  loop_.emplace(fd, [this](AcceptLoop& loop, int conn) { serve_connection(loop, conn); });
}

LoopbackHttpServer::~LoopbackHttpServer() { loop_.reset(); }

std::string LoopbackHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<std::string> LoopbackHttpServer::bodies() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bodies_;
}

void LoopbackHttpServer::serve_connection(AcceptLoop& loop, int conn) {
  std::string pending;
  (void)loop.read_until(conn, pending, "\r\n\r\n", std::chrono::seconds(10));
  const size_t head_end = pending.find("\r\n\r\n");
  const std::string head = pending.substr(0, head_end);
  std::string body;
  if (head_end != std::string::npos) {
    const size_t length = content_length(head);
    (void)loop.read_at_least(conn, pending, head_end + 4 + length, std::chrono::seconds(10));
    body = pending.substr(head_end + 4, length);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(head);
    bodies_.push_back(std::move(body));
  }
  if (status_ == 0) return loop.hold(conn);
  const std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)!::write(conn, reply.data(), reply.size());
  ::close(conn);
}

uint16_t closed_loopback_port() {
  uint16_t port = 0;
  ::close(bound_loopback_socket(port));
  return port;
}

}  // namespace qh::test
