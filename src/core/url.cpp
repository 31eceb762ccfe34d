/*
 * Parses absolute URLs from the outside in. Blank ends are trimmed, the scheme is read up to its
 * colon, the fragment and then the query are split off, and an authority after "//" goes to
 * parse_authority. parse_authority splits off the user info and port and passes the host to
 * parse_host. parse_host turns bracketed hosts into IPv6 addresses and, for special schemes only,
 * numeric hosts into IPv4 addresses; any other host stays a lower-case domain. serialize writes
 * the parts back in the same order.
 */
#include "core/url.h"

#include <arpa/inet.h>

#include <vector>

#include <fmt/format.h>

#include "core/socket_address.h"
#include "core/text.h"

namespace qh {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Blanks and C0 controls are cut from both ends, as browsers and curl do.
bool is_edge_junk(char c) { return c == ' ' || is_c0_control(c); }

// These are the schemes that must have a host and a path of at least "/"; for other schemes both
// may be missing.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// One part of a numeric host: decimal, "0x" hexadecimal or "0" octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  // A lone "0" stays decimal, and "0x" with no digits after it reads as zero because the loop has
  // nothing to add. For example, "0x7f" is 127 and "017" is 15.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    int d = -1;
    if (is_digit(c)) d = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0 || d >= base) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // The check runs after each digit, so the product never overflows 64 bits: the value before it
    // is at most 2^32 - 1.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

// A host whose last label is numeric is an IPv4 address (1 to 4 parts, the
// last filling the remaining bytes); nothing when it is a domain; an error
// when it looks numeric but is no address.
Result<std::optional<UrlHost>> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A trailing dot, as in "127.0.0.1.", adds no part.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  // A last label that is not a number makes the host a domain ("example.com"), unless that label
  // is all digits. So "1.2.09" goes on and fails, because "09" is not an octal number.
  if (parts.empty() || !ipv4_number(parts.back())) {
    const std::string_view last = parts.empty() ? host : parts.back();
    bool all_digits = !last.empty();
    for (char c : last) all_digits = all_digits && is_digit(c);
    if (!all_digits) return std::optional<UrlHost>();
  }
  if (parts.size() > 4) return AppError("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return AppError("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return AppError("invalid IPv4 address");
  }
  const uint64_t last_limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return AppError("invalid IPv4 address");
  uint32_t value = static_cast<uint32_t>(numbers.back());
  for (size_t i = 0; i + 1 < numbers.size(); ++i) value += static_cast<uint32_t>(numbers[i] << (8 * (3 - i)));
  UrlHost h;
  h.kind = UrlHostKind::Ipv4;
  for (int i = 0; i < 4; ++i) h.address[i] = static_cast<uint8_t>(value >> (8 * (3 - i)));
  h.text = fmt::format("{}.{}.{}.{}", h.address[0], h.address[1], h.address[2], h.address[3]);
  return std::optional<UrlHost>(std::move(h));
}

Result<UrlHost> parse_ipv6(std::string_view inside) {
  const std::string text(inside);
  in6_addr addr{};
  // A zone suffix after "%" is refused before inet_pton sees it. inet_ntop then writes the
  // compressed text, so [0::1] comes out as "::1".
  if (text.find('%') != std::string::npos || ::inet_pton(AF_INET6, text.c_str(), &addr) != 1) {
    return AppError("invalid IPv6 address");
  }
  UrlHost h;
  h.kind = UrlHostKind::Ipv6;
  for (int i = 0; i < 16; ++i) h.address[i] = addr.s6_addr[i];
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &addr, buf, sizeof buf);
  h.text = buf;
  return h;
}

Result<UrlHost> parse_host(std::string_view host, bool special) {
  if (host.empty()) return AppError("empty host");
  if (host.front() == '[') {
    if (host.back() != ']') return AppError("invalid IPv6 address");
    return parse_ipv6(host.substr(1, host.size() - 2));
  }
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  for (char c : host) {
    if (kForbidden.find(c) != std::string_view::npos || static_cast<unsigned char>(c) >= 0x80) {
      return AppError("invalid domain character");
    }
  }
  const std::string lower = ascii_lower(host);
  // Only special schemes read numeric hosts as IPv4, so in a non-special URL "127.1" stays a
  // domain.
  if (special) {
    QH_TRY_ASSIGN(v4, parse_ipv4(lower));
    if (v4) return std::move(*v4);
  }
  UrlHost h;
  h.text = lower;
  return h;
}

Result<std::optional<uint16_t>> parse_port(std::string_view text, std::string_view scheme) {
  if (text.empty()) return std::optional<uint16_t>();
  uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return AppError("invalid port number");
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // The test runs after every digit, so a long run of digits fails before value can overflow.
    if (value > 65535) return AppError("invalid port number");
  }
  const auto port = static_cast<uint16_t>(value);
  if (default_port(scheme) == port) return std::optional<uint16_t>();
  return std::optional<uint16_t>(port);
}

Status parse_authority(std::string_view authority, Url& url) {
  const bool special = is_special(url.scheme);
  std::string_view host_port = authority;
  // The last "@" ends the user info, so an earlier "@" stays inside it. The password starts after
  // the first colon; with no colon there is no password at all rather than an empty one.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    const size_t colon = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
  }
  std::string_view host = host_port;
  std::string_view port;
  // In a bracketed host the port colon is looked for only after "]", since the address itself
  // contains colons.
  if (!host_port.empty() && host_port.front() == '[') {
    const size_t close = host_port.find(']');
    if (close == std::string_view::npos) return AppError("invalid IPv6 address");
    host = host_port.substr(0, close + 1);
    const std::string_view rest = host_port.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return AppError("invalid port number");
      port = rest.substr(1);
    }
  } else if (const size_t colon = host_port.find(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  // An empty host is allowed only for non-special schemes, and only with no port or user info. It
  // is stored as an empty domain, so serialize still writes "//".
  if (host.empty()) {
    if (special) return AppError("empty host");
    if (!port.empty() || !url.username.empty() || url.password) return AppError("empty host");
    url.host = UrlHost{};
    return ok_status();
  }
  QH_TRY_ASSIGN(parsed_host, parse_host(host, special));
  url.host = std::move(parsed_host);
  QH_TRY_ASSIGN(parsed_port, parse_port(port, url.scheme));
  url.port = parsed_port;
  return ok_status();
}

}  // namespace

bool Url::host_is_loopback() const {
  if (!host) return false;
  // A name is loopback only as "localhost" itself; an address is asked of
  // the one loopback test.
  if (host->kind == UrlHostKind::Domain) return host->text == "localhost";
  return ip_is_loopback(host->kind == UrlHostKind::Ipv6, host->address);
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || password) {
      out += username;
      if (password) out += ":" + *password;
      out += "@";
    }
    out += host->kind == UrlHostKind::Ipv6 ? "[" + host->text + "]" : host->text;
    if (port) out += fmt::format(":{}", *port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view text) {
  while (!text.empty() && is_edge_junk(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_edge_junk(text.back())) text.remove_suffix(1);
  for (char c : text) {
    // After trimming, any blank or control character left is inside the URL, so it is refused.
    if (c == ' ' || is_ascii_control(c)) return AppError("invalid character in URL");
  }
  if (!is_valid_utf8(text)) return AppError("invalid character in URL");

  size_t i = 0;
  // The scheme is a letter followed by letters, digits, "+", "-" or "."; if no such run ends in
  // ":", the text is refused as relative, as with "//host/x" or "a/b:c".
  while (i < text.size() && (is_alpha(text[i]) || (i > 0 && (is_digit(text[i]) || text[i] == '+' ||
                                                              text[i] == '-' || text[i] == '.')))) {
    ++i;
  }
  if (i == 0 || i >= text.size() || text[i] != ':') return AppError("relative URL without a base");
  Url url;
  url.scheme = ascii_lower(text.substr(0, i));
  std::string_view rest = text.substr(i + 1);

  // The fragment is split off before the query, so a "?" after "#" stays in the fragment.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  const bool special = is_special(url.scheme);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // The authority runs to the first "/"; with no "/", the whole rest is the authority and the
    // path is empty.
    const size_t end = rest.find('/');
    QH_TRY_STATUS(parse_authority(rest.substr(0, end), url));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (special) {
    // A special scheme without "//", as in "http:example.com", is refused.
    return AppError("empty host");
  }
  url.path = std::string(rest);
  if (special && url.path.empty()) url.path.push_back('/');
  return url;
}

namespace {

void form_encode_into(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    // Other bytes become "%" plus two hex digits taken from the byte's high and low halves, so "a
    // b&" becomes "a+b%26".
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
}

}  // namespace

std::string form_urlencode(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least "=", so a nonempty out means a pair came before; pairs q "a b" and
    // x "" give "q=a+b&x=".
    if (!out.empty()) out += '&';
    form_encode_into(out, name);
    out += '=';
    form_encode_into(out, value);
  }
  return out;
}

}  // namespace qh
