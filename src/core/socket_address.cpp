/*
 * Converts between SocketAddress and its text and system forms. parse_socket_address takes numeric
 * hosts only, through inet_pton, while resolve_socket_addresses passes host names to getaddrinfo.
 * Both split the text with split_host_port: a leading bracket means IPv6, and otherwise the split
 * is at the last colon. Resolver results and getsockname output both go through
 * socket_address_from_native, which drops families other than IPv4 and IPv6. tcp_connect_within
 * converts back with socket_address_to_native before handing the raw structure to
 * stream_connect_within.
 */
#include "core/socket_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/unix_socket.h"

namespace qh {

namespace {

AppError syntax_error() { return AppError("invalid socket address syntax"); }

// Only plain digits are accepted, with no sign or blanks, and at most ten of them, so v cannot
// overflow uint64_t before the max check. Leading zeros pass, so "0080" reads as 80.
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

// "[host]:port" or "host:port" split at the port's colon; nothing when the
// brackets or the colon are missing.
std::optional<std::pair<std::string_view, std::string_view>> split_host_port(std::string_view text) {
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    // Requires "]:" right after the closing bracket, so "[::1]" alone or "[::1]x80" fails. The
    // port may still be empty here, as in "[::1]:".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    return std::pair{text.substr(1, close - 1), text.substr(close + 2)};
  }
  // The last colon is used, so an unbracketed "::1:80" splits into host "::1" and port "80".
  // parse_socket_address then fails on it, because without brackets the family stays IPv4.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

bool ip_is_loopback(bool v6, const std::array<uint8_t, 16>& address) {
  if (!v6) return address[0] == 127;
  return std::all_of(address.begin(), address.begin() + 15, [](uint8_t b) { return b == 0; }) && address[15] == 1;
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  const auto split = split_host_port(text);
  if (!split) return syntax_error();
  auto [host, port] = *split;
  // Only a bracketed host is IPv6 and may carry a numeric zone after "%". For "[fe80::1%2]:80",
  // zone 2 is read and the host becomes "fe80::1".
  if (text.starts_with('[')) {
    const size_t pct = host.find('%');
    if (pct != std::string_view::npos) {
      uint64_t zone = 0;
      if (!read_decimal(host.substr(pct + 1), UINT32_MAX, zone)) return syntax_error();
      out.scope_id = static_cast<uint32_t>(zone);
      host = host.substr(0, pct);
    }
    out.family = SocketAddress::Family::V6;
  }
  uint64_t port_number = 0;
  if (!read_decimal(port, 65535, port_number)) return syntax_error();
  out.port = static_cast<uint16_t>(port_number);

  // inet_pton needs a terminated string and accepts only the numeric forms.
  const std::string host_text(host);
  if (host_text.find('\0') != std::string::npos) return syntax_error();
  const int family = out.v6() ? AF_INET6 : AF_INET;
  // inet_pton writes 4 bytes for AF_INET and 16 for AF_INET6. For IPv4 this leaves the trailing
  // bytes of address zero.
  if (::inet_pton(family, host_text.c_str(), out.address.data()) != 1) return syntax_error();
  return out;
}

std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (!v6()) {
    ::inet_ntop(AF_INET, address.data(), buf, sizeof buf);
    return fmt::format("{}:{}", buf, port);
  }
  ::inet_ntop(AF_INET6, address.data(), buf, sizeof buf);
  // A zero scope is left out of the text, so a parsed "[fe80::1%0]:80" prints as "[fe80::1]:80".
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", buf, scope_id, port);
  return fmt::format("[{}]:{}", buf, port);
}

Result<std::vector<SocketAddress>> resolve_socket_addresses(std::string_view host_port) {
  const auto split = split_host_port(host_port);
  // Unlike parse_socket_address, this refuses an empty host or port here, as in ":80" or "host:".
  if (!split || split->first.empty() || split->second.empty()) {
    return AppError(std::string(host_port) + " is not host:port");
  }
  const std::string host(split->first);
  const std::string port(split->second);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM puts the cause in errno; other codes get their message from gai_strerror.
    if (rc == EAI_SYSTEM) return AppError::from_errno(errno);
    return AppError(::gai_strerror(rc));
  }
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage native{};
    // An entry longer than sockaddr_storage is skipped rather than copied. Entries of other
    // families are dropped by socket_address_from_native, so the result can be empty.
    if (ai->ai_addrlen > sizeof native) continue;
    std::memcpy(&native, ai->ai_addr, ai->ai_addrlen);
    if (auto address = socket_address_from_native(native, ai->ai_addrlen)) out.push_back(*address);
  }
  ::freeaddrinfo(found);
  return out;
}

socklen_t socket_address_to_native(const SocketAddress& address, sockaddr_storage& out) {
  // Zeroing first clears padding, sin_zero and the IPv6 flow info. The returned length is that of
  // the family's own structure, not of sockaddr_storage.
  std::memset(&out, 0, sizeof out);
  if (!address.v6()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(address.port);
    std::memcpy(&v4->sin_addr, address.address.data(), 4);
    return sizeof *v4;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(address.port);
  std::memcpy(&v6->sin6_addr, address.address.data(), 16);
  v6->sin6_scope_id = address.scope_id;
  return sizeof *v6;
}

std::optional<SocketAddress> socket_address_from_native(const sockaddr_storage& native, socklen_t length) {
  SocketAddress out;
  // The length check keeps a structure shorter than its family's type from being read past what
  // the caller filled in.
  if (native.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&native);
    std::memcpy(out.address.data(), &v4->sin_addr, 4);
    out.port = ntohs(v4->sin_port);
    return out;
  }
  if (native.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&native);
    out.family = SocketAddress::Family::V6;
    std::memcpy(out.address.data(), &v6->sin6_addr, 16);
    out.scope_id = v6->sin6_scope_id;
    out.port = ntohs(v6->sin6_port);
    return out;
  }
  return std::nullopt;
}

Result<SocketAddress> socket_local_address(int fd) {
  sockaddr_storage native{};
  socklen_t length = sizeof native;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&native), &length) != 0) return AppError::from_errno(errno);
  auto address = socket_address_from_native(native, length);
  if (!address) return AppError::from_errno(EAFNOSUPPORT);
  return *address;
}

Result<UniqueFd> tcp_connect_within(const SocketAddress& address, std::chrono::milliseconds limit) {
  sockaddr_storage native{};
  // The returned length tells the connect call which structure native holds.
  const socklen_t length = socket_address_to_native(address, native);
  return stream_connect_within(reinterpret_cast<const sockaddr*>(&native), length, limit);
}

}  // namespace qh
