// The client address of a request behind trusted proxies, and its bucket key.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp_server/http/client_address.h"
#include "mcp_server/http/request_head.h"

namespace qh::test {
namespace {

// Parses an address or a CIDR range. A parse failure is recorded and a default IpRange is
// returned, so the remaining cases still run.
IpRange address_of(std::string_view text) {
  auto parsed = parse_ip_or_cidr(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? parsed.value() : IpRange{};
}

TEST(HttpClientAddress, ForwardedForOnlyFromTrustedPeers) {
  const std::vector<IpRange> proxies = {address_of("10.0.0.0/8"), address_of("fd00::/8")};
  struct Case {
    std::string name;
    std::string peer;
    std::vector<std::string> forwarded;  // one header each
    std::vector<IpRange> trusted;
    std::string client;
  };
  const std::vector<Case> cases = {
      {"no proxies: header ignored", "192.0.2.9", {"203.0.113.7"}, {}, "192.0.2.9"},
      {"untrusted peer: header ignored", "192.0.2.9", {"203.0.113.7"}, proxies, "192.0.2.9"},
      {"nearest untrusted entry", "10.1.2.3", {"203.0.113.7, 10.0.0.5"}, proxies, "203.0.113.7"},
      {"only proxies listed", "10.1.2.3", {"10.0.0.5"}, proxies, "10.1.2.3"},
      {"no header", "10.1.2.3", {}, proxies, "10.1.2.3"},
      {"not an address", "10.1.2.3", {"unknown"}, proxies, "10.1.2.3"},
      {"not an address before a client", "10.1.2.3", {"198.51.100.1, unknown"}, proxies, "10.1.2.3"},
      {"a range is not an address", "10.1.2.3", {"198.51.100.0/24"}, proxies, "10.1.2.3"},
      {"empty entry", "10.1.2.3", {"198.51.100.1,"}, proxies, "10.1.2.3"},
      {"headers joined in order", "10.1.2.3", {"198.51.100.1", "198.51.100.2, 10.9.9.9"}, proxies,
       "198.51.100.2"},
      {"mapped peer is unmapped before the trust check", "::ffff:10.1.2.3", {"198.51.100.1"}, proxies,
       "198.51.100.1"},
      {"mapped entry is unmapped", "10.1.2.3", {"::ffff:192.0.2.1"}, proxies, "192.0.2.1"},
      {"IPv6 through IPv6 proxy", "fd00::1", {" 2001:db8::7 , fd00::2"}, proxies, "2001:db8::7"},
      {"mapped peer untrusted", "::ffff:192.0.2.1", {}, {}, "192.0.2.1"},
  };
  for (const auto& c : cases) {
    HttpRequestHead head{"GET", "/healthz", "HTTP/1.1", {}};
    for (const auto& value : c.forwarded) head.headers.push_back({"x-forwarded-for", value});
    EXPECT_EQ(ip_address_text(http_client_address(address_of(c.peer), head, c.trusted)), c.client) << c.name;
  }
}

TEST(HttpClientAddress, KeysShareOneBucketPerSlash64) {
  struct Case {
    std::string client;
    std::string key;
  };
  // An IPv4 client is its own key. An IPv6 client keeps its first 64 bits, in lower case and
  // without leading zeros, so 2001:db8:1:2::10 and 2001:db8:1:2:ffff::1 share one bucket, and ::1
  // gives 0:0:0:0::/64.
  const std::vector<Case> cases = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:db8:1:2::10", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"2001:0DB8:0:00ab::1", "2001:db8:0:ab::/64"},
      {"::1", "0:0:0:0::/64"},
  };
  for (const auto& c : cases) EXPECT_EQ(rate_limit_client_key(address_of(c.client)), c.key) << c.client;
}

TEST(HttpClientAddress, RangesContainTheirAddresses) {
  struct Case {
    std::string range;
    std::string address;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.255.1.1", true},   {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/9", "10.127.0.1", true},   {"10.0.0.0/9", "10.128.0.1", false},
      {"0.0.0.0/0", "203.0.113.1", true},   {"0.0.0.0/0", "::1", false},
      {"::/0", "2001:db8::1", true},        {"::/0", "192.0.2.1", false},
      {"192.0.2.7", "192.0.2.7", true},     {"192.0.2.7", "192.0.2.8", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true}, {"2001:db8::/33", "2001:db8:8000::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ip_range_contains(address_of(c.range), address_of(c.address)), c.inside) << c.range << " " << c.address;
  }
}

}  // namespace
}  // namespace qh::test
