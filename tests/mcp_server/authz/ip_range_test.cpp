// Trusted proxy addresses and ranges as `mcp serve --trusted-proxy` reads them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp_server/authz/ip_range.h"

namespace qh::test {
namespace {

TEST(IpRange, AcceptedForms) {
  struct Case {
    std::string text;
    bool v6;
    int prefix;
    std::vector<int> head;  // the first address bytes
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", false, 8, {10, 0, 0, 0}},
      {"  10.0.0.1  ", false, 32, {10, 0, 0, 1}},
      {"10.1.2.3/8", false, 8, {10, 1, 2, 3}},
      {"0.0.0.0/0", false, 0, {0, 0, 0, 0}},
      {"::1", true, 128, {0, 0}},
      {"2001:db8::/32", true, 32, {0x20, 0x01, 0x0d, 0xb8}},
      {"::ffff:192.0.2.1/128", true, 128, {0, 0}},
      {"10.0.0.0/+8", false, 8, {10}},
      {"10.0.0.0/008", false, 8, {10}},
  };
  for (const Case& c : cases) {
    auto range = parse_ip_or_cidr(c.text);
    ASSERT_TRUE(range.ok()) << c.text << ": " << range.error().to_string();
    EXPECT_EQ(range->v6, c.v6) << c.text;
    EXPECT_EQ(range->prefix_len, c.prefix) << c.text;
    for (size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(range->address[i], c.head[i]) << c.text;
  }
  // An IPv4-mapped address stays IPv6, with its last byte holding the final 1 of 192.0.2.1.
  EXPECT_EQ(parse_ip_or_cidr("::ffff:192.0.2.1")->address[15], 1);
}

TEST(IpRange, RefusedWithTheirMessages) {
  // These are not addresses: a leading zero in an octet, too few or too many octets, a port,
  // brackets, a zone, a space before the slash, an octet above 255, empty text and a host name.
  for (const char* text : {"010.0.0.1", "1.2.3", "1.2.3.4.5", "1.2.3.4:80", "[::1]", "fe80::1%en0", "10.0.0.1 /8",
                           "256.0.0.1", "", "example.com"}) {
    auto range = parse_ip_or_cidr(text);
    ASSERT_FALSE(range.ok()) << text;
    EXPECT_EQ(range.error().to_string(), std::string(text) + " is not an IP address or CIDR range") << text;
  }
  // Bad prefixes: one past 32 or 128, an empty one, a minus sign, non-digits, a leading space, a
  // lone plus, and a number too long to fit.
  for (const char* text : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/x", "10.0.0.0/ 8",
                           "10.0.0.0/+", "10.0.0.0/99999999999999999999"}) {
    auto range = parse_ip_or_cidr(text);
    ASSERT_FALSE(range.ok()) << text;
    EXPECT_EQ(range.error().to_string(), std::string(text) + " has a bad prefix length") << text;
  }
}

}  // namespace
}  // namespace qh::test
