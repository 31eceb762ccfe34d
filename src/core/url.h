#pragma once
// The one URL parser: absolute URLs with a scheme, an optional authority
// (user name, password, host, port), a path, a query and a fragment.
// Schemes and domains come out in lower case; numeric hosts are read as the
// address they name (127.1 and 2130706433 are 127.0.0.1, [0::1] is ::1), so
// a policy that looks at the host sees what a client would connect to.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qh {

enum class UrlHostKind : uint8_t { Domain, Ipv4, Ipv6 };

struct UrlHost {
  UrlHostKind kind = UrlHostKind::Domain;
  // Domain: lower case. IPv4: dotted decimal. IPv6: compressed, no brackets.
  std::string text;
  std::array<uint8_t, 16> address{};  // IPv4 in the first 4 bytes; IPv6 all 16

  bool operator==(const UrlHost&) const = default;
};

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::optional<std::string> password;
  std::optional<UrlHost> host;  // nothing for URLs without an authority
  std::optional<uint16_t> port; // nothing when absent or the scheme's default
  std::string path;             // "/" for an http(s) URL without one
  std::optional<std::string> query;     // without "?"; present even when empty
  std::optional<std::string> fragment;  // without "#"; present even when empty

  // True for the domain "localhost" and for a loopback address (the test of
  // ip_is_loopback: 127.x.x.x or ::1).
  bool host_is_loopback() const;
  // The URL written back as text.
  std::string serialize() const;

  bool operator==(const Url&) const = default;
};

// Parses an absolute URL. Leading and trailing blanks and control characters
// are ignored; anywhere else they are refused. Fails with a short reason such
// as "relative URL without a base", "empty host", "invalid port number",
// "invalid IPv6 address" or "invalid domain character".
Result<Url> parse_url(std::string_view text);

// A query in the application/x-www-form-urlencoded form: each name and value
// with ASCII letters, digits and "*-._" kept, a blank as "+" and every other
// byte as "%" and two upper-case hex digits; pairs joined by "&" in order.
std::string form_urlencode(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

}  // namespace qh
