#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "core/unique_fd.h"
#include "core/unix_socket.h"
#include "platform/platform.h"
#include "support/accept_loop.h"
#include "support/forked_child.h"
#include "support/temp_dir.h"

namespace qh::platform {
namespace {

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A client learns which process listens on the socket it reached, and can
// then wait for that process's end: it answers for the process that listens,
// not for whoever connects nor for the thread that accepts.
TEST(PeerProcess, AConnectionNamesTheListeningProcessWhoseEndCanBeAwaited) {
  test::TempDir tmp;
  const auto path = tmp.path() / "s.sock";
  test::ForkedChild listener([&] {
    try {
      (void)test::listen_unix_socket(path);
      return true;
    } catch (...) {
      return false;
    }
  });
  ASSERT_TRUE(listener.ready());
  auto conn = unix_stream_connect(path);
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto peer = peer_credentials(conn->get());
  ASSERT_TRUE(peer.ok()) << peer.error().to_string();
  EXPECT_EQ(peer->pid, listener.pid());
  EXPECT_NE(peer->pid, ::getpid());
  EXPECT_EQ(peer->uid, ::getuid());

  const UniqueFd exit_fd(open_process_exit_fd(peer->pid));
  ASSERT_TRUE(exit_fd.valid());
  EXPECT_FALSE(readable_now(exit_fd.get()));
  listener.end();
  EXPECT_TRUE(readable_now(exit_fd.get()));
}

}  // namespace
}  // namespace qh::platform
