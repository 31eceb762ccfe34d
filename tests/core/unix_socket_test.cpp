#include "core/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/temp_dir.h"

namespace qh {
namespace {

TEST(UnixSocket, ConnectFailuresAreSystemErrors) {
  test::TempDir tmp;
  auto missing = unix_stream_connect(tmp / "none.sock");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_error(), ENOENT);

  auto too_long = unix_stream_connect(tmp / std::string(120, 'x'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().os_error(), ENAMETOOLONG);

  // A file that is not a socket refuses the connection.
  auto plain = unix_stream_connect(tmp.write("plain", "x"));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().os_error(), ECONNREFUSED);
}

// A peer that has gone is a write error, not a SIGPIPE: this test process
// keeps the signal's default action, which would end it.
TEST(UnixSocket, SendToAGonePeerIsAnError) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd ours(pair[0]);
  ASSERT_TRUE(socket_send_all(ours.get(), "hello").ok());
  ::close(pair[1]);
  const Status sent = socket_send_all(ours.get(), "status\n");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().os_error(), EPIPE);
}

TEST(UnixSocket, TimeLimitsRoundTripAndNoneClearsThem) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  EXPECT_EQ(*socket_receive_limit(a.get()), std::nullopt);
  ASSERT_TRUE(socket_set_receive_limit(a.get(), std::chrono::milliseconds(5000)).ok());
  ASSERT_TRUE(socket_set_send_limit(a.get(), std::chrono::milliseconds(0)).ok());
  EXPECT_EQ(*socket_receive_limit(a.get()), std::chrono::milliseconds(5000));
  // Zero would mean "no limit" to the system; the shortest limit is kept instead.
  EXPECT_NE(*socket_send_limit(a.get()), std::nullopt);
  ASSERT_TRUE(socket_set_receive_limit(a.get(), std::nullopt).ok());
  EXPECT_EQ(*socket_receive_limit(a.get()), std::nullopt);
}

}  // namespace
}  // namespace qh
