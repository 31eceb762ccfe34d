// The one IP socket address type: the loopback test every caller shares,
// resolving "host:port", and the round trip through the system's structures.

#include "core/socket_address.h"

#include <gtest/gtest.h>

#include <string>

namespace qh {
namespace {

TEST(IpIsLoopback, OnlyTheLoopbackNetworkAndOneExactly) {
  const struct {
    const char* address;  // a socket address text, the port ignored
    bool loopback;
  } cases[] = {
      {"127.0.0.1:1", true},
      {"127.255.255.254:1", true},
      {"126.255.255.255:1", false},
      {"128.0.0.1:1", false},
      {"0.0.0.0:1", false},
      {"[::1]:1", true},
      {"[::]:1", false},
      {"[::2]:1", false},
      {"[1::1]:1", false},
      // A mapped IPv4 loopback is IPv6 to this test; a server that reads
      // mapped addresses as IPv4 unmaps them first.
      {"[::ffff:127.0.0.1]:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const SocketAddress address = parse_socket_address(c.address).value();
    EXPECT_EQ(ip_is_loopback(address.v6(), address.address), c.loopback);
  }
}

TEST(ResolveSocketAddresses, NumericHostsAndRefusals) {
  auto v4 = resolve_socket_addresses("127.0.0.1:8090");
  ASSERT_TRUE(v4.ok()) << v4.error().to_string();
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ(v4->front(), parse_socket_address("127.0.0.1:8090").value());

  auto v6 = resolve_socket_addresses("[::1]:0");
  ASSERT_TRUE(v6.ok()) << v6.error().to_string();
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ(v6->front().to_string(), "[::1]:0");

  for (const std::string text : {"127.0.0.1", ":80", "host:", "[::1", "[::1]80", "[]:80"}) {
    SCOPED_TRACE(text);
    auto refused = resolve_socket_addresses(text);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), text + " is not host:port");
  }
}

TEST(SocketAddressNative, RoundTripKeepsZoneAndPortAndRefusesOtherFamilies) {
  for (const char* text : {"127.0.0.1:8090", "[::1]:9000", "[fe80::1%2]:80", "[::ffff:10.0.0.1]:65535"}) {
    SCOPED_TRACE(text);
    const SocketAddress address = parse_socket_address(text).value();
    sockaddr_storage native{};
    const socklen_t length = socket_address_to_native(address, native);
    const auto back = socket_address_from_native(native, length);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, address);
    EXPECT_EQ(back->to_string(), text);
  }
  sockaddr_storage unix_socket{};
  unix_socket.ss_family = AF_UNIX;
  EXPECT_EQ(socket_address_from_native(unix_socket, sizeof unix_socket), std::nullopt);
  // Too short for its family.
  sockaddr_storage v6{};
  v6.ss_family = AF_INET6;
  EXPECT_EQ(socket_address_from_native(v6, sizeof(sa_family_t)), std::nullopt);
}

}  // namespace
}  // namespace qh
