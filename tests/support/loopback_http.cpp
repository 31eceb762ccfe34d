/*
 * A loopback HTTP server for tests: a socket bound to a system-chosen port feeds an AcceptLoop,
 * which hands each connection to serve_connection. That method reads one request head and body,
 * records them under mu_, asks the route for a reply from the target and then writes bytes,
 * streams chunks, or leaves the connection held. Helpers build fixed replies, file-backed routes
 * and a port with no listener.
 */
#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qh::test {

namespace {

int bound_loopback_socket(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  // The zeroed address leaves port 0, so bind picks a free port, which getsockname then reads
  // back.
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
  // The search runs on a lowercased copy of equal length, so the offset found there also fits the
  // original; needing the preceding CRLF keeps the match off the request line.
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the searched text; strtoull skips spaces after the colon and yields 0 for
  // a value that is not a number.
  return static_cast<size_t>(std::strtoull(head.c_str() + at + 17, nullptr, 10));
}

}  // namespace

HttpReply http_reply(int status, const std::string& body) {
  return HttpReply{HttpReply::Kind::Bytes, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body};
}

HttpRoute serve_response_files(std::filesystem::path dir) {
  return [dir = std::move(dir)](const std::string& target) {
    // The query is cut off; relative_path drops the leading slash so the join stays below dir.
    const std::string rel = target.substr(0, target.find('?'));
    std::ifstream in(dir / std::filesystem::path(rel).relative_path(), std::ios::binary);
    // Targets not starting with a slash, or holding ".." anywhere, get the same 404 as a missing
    // file.
    if (!rel.starts_with("/") || rel.find("..") != std::string::npos || !in) {
      return HttpReply{HttpReply::Kind::Bytes, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return HttpReply{HttpReply::Kind::Bytes, bytes.str()};
  };
}

LoopbackHttpServer::LoopbackHttpServer(int status)
    : LoopbackHttpServer(HttpRoute([status](const std::string&) {
        // Status 0 holds every connection; any other status answers with an empty body.
        if (status == 0) return HttpReply{HttpReply::Kind::Hold, {}};
        return http_reply(status, "");
      })) {}

LoopbackHttpServer::LoopbackHttpServer(HttpRoute route) : route_(std::move(route)) {
  const int fd = bound_loopback_socket(port_);
  if (::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("listen");
  }
  // The loop starts only after route_ and port_ are set, since serving may begin at once.
  loop_.emplace(fd, [this](AcceptLoop& loop, int conn) { serve_connection(loop, conn); });
}

// Resetting the loop first stops serving before the recorded vectors and the mutex are destroyed.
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
  // Without the blank line, head is everything read and the body stays empty.
  const size_t head_end = pending.find("\r\n\r\n");
  const std::string head = pending.substr(0, head_end);
  std::string body;
  if (head_end != std::string::npos) {
    const size_t length = content_length(head);
    (void)loop.read_at_least(conn, pending, head_end + 4 + length, std::chrono::seconds(10));
    body = pending.substr(head_end + 4, length);
  }
  {
    // Recorded before routing, so a held request is visible to the test as well.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(head);
    bodies_.push_back(std::move(body));
  }
  // The target: the second word of the request line.
  const size_t start = head.find(' ');
  const size_t end = start == std::string::npos ? std::string::npos : head.find(' ', start + 1);
  // "GET /a?b HTTP/1.1" has spaces at 3 and 8, giving "/a?b"; a line with fewer than two spaces
  // routes as "/".
  const std::string target = end == std::string::npos ? "/" : head.substr(start + 1, end - start - 1);
  const HttpReply reply = route_(target);
  // A held connection is left to the loop and not closed here.
  if (reply.kind == HttpReply::Kind::Hold) return loop.hold(conn);
  if (reply.kind == HttpReply::Kind::Bytes) {
    (void)loop.write_all(conn, reply.bytes);
  } else {
    // Each chunk carries 0x10000 bytes with its size line in hex; writing stops only when a write
    // fails.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    if (loop.write_all(conn, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")) {
      while (loop.write_all(conn, chunk)) {
      }
    }
  }
  ::close(conn);
}

uint16_t closed_loopback_port() {
  uint16_t port = 0;
  ::close(bound_loopback_socket(port));
  return port;
}

}  // namespace qh::test
