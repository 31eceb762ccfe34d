/*
 * Parses, prints and connects to numeric IPv4 and IPv6 socket addresses. parse_socket_address
 * splits the host and port, reads an optional numeric IPv6 zone, and hands the host text to
 * inet_pton. to_string uses inet_ntop to print the text form again. tcp_connect_within converts
 * the address to a native sockaddr and passes the connect and its time limit to
 * stream_connect_within.
 */
#include "service/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cstring>

#include "core/unix_socket.h"

namespace qh {

namespace {

AppError syntax_error() { return AppError("invalid socket address syntax"); }

// Accepts only 1 to 10 ASCII digits, so `v` stays below 10^10 and cannot overflow 64 bits before
// the `max` check. For example, "4294967295" passes with max UINT32_MAX, and "65536" fails with
// max 65535. Signs, spaces and an empty string all fail.
bool read_decimal(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

// The address as the system's socket calls take it; returns its length.
unsigned int native_socket_address(const SocketAddress& address, struct sockaddr_storage& out) {
  // Zeroing first leaves every field not set below, such as sin_zero and sin6_flowinfo, at zero.
  std::memset(&out, 0, sizeof out);
  if (address.family == SocketAddress::Family::V4) {
    auto* v4 = reinterpret_cast<struct sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(address.port);
    std::memcpy(&v4->sin_addr, address.address.data(), 4);
    // The length handed back is that of the family's own struct, not of sockaddr_storage.
    return sizeof *v4;
  }
  auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&out);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(address.port);
  std::memcpy(&v6->sin6_addr, address.address.data(), 16);
  v6->sin6_scope_id = address.scope_id;
  return sizeof *v6;
}

}  // namespace

Result<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::string_view host, port;
  // For "[fe80::1%2]:80", close is 10, host becomes "fe80::1%2" and port "80". The zone then gives
  // scope_id 2 and the host shrinks to "fe80::1". A missing port, as in "[::1]" or "[::1]:", fails
  // here or at the port check.
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return syntax_error();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    const size_t pct = host.find('%');
    if (pct != std::string_view::npos) {
      uint64_t zone = 0;
      if (!read_decimal(host.substr(pct + 1), UINT32_MAX, zone)) return syntax_error();
      out.scope_id = static_cast<uint32_t>(zone);
      host = host.substr(0, pct);
    }
    out.family = SocketAddress::Family::V6;
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return syntax_error();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  uint64_t port_number = 0;
  if (!read_decimal(port, 65535, port_number)) return syntax_error();
  out.port = static_cast<uint16_t>(port_number);

  // inet_pton needs a terminated string and accepts only the numeric forms.
  const std::string host_text(host);
  // c_str() would cut the text at an embedded NUL and let inet_pton read only a prefix, so such
  // text is refused outright.
  if (host_text.find('\0') != std::string::npos) return syntax_error();
  const int family = out.family == SocketAddress::Family::V6 ? AF_INET6 : AF_INET;
  if (::inet_pton(family, host_text.c_str(), out.address.data()) != 1) return syntax_error();
  return out;
}

std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (family == Family::V4) {
    ::inet_ntop(AF_INET, address.data(), buf, sizeof buf);
    return fmt::format("{}:{}", buf, port);
  }
  ::inet_ntop(AF_INET6, address.data(), buf, sizeof buf);
  // A zero scope_id is left out of the text, so "[fe80::1%0]:80" is printed back as
  // "[fe80::1]:80".
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", buf, scope_id, port);
  return fmt::format("[{}]:{}", buf, port);
}

Result<UniqueFd> tcp_connect_within(const SocketAddress& address, std::chrono::milliseconds limit) {
  struct sockaddr_storage native {};
  const unsigned int len = native_socket_address(address, native);
  return stream_connect_within(reinterpret_cast<const struct sockaddr*>(&native), len, limit);
}

}  // namespace qh
