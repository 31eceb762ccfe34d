#include "daemon/protocol/frame.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <csignal>
#include <latch>
#include <map>
#include <thread>

#include "core/fd_io.h"
#include "core/hash.h"
#include "daemon/daemon_samples.h"

namespace qh {
namespace {

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = UniqueFd(fds[0]);
    b = UniqueFd(fds[1]);
    // A peer that goes away must be an error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
  }
  UniqueFd a, b;
};

// Reads everything the peer sends until it closes.
std::string drain(int fd) {
  auto all = read_all(fd);
  return all.ok() ? *all : std::string();
}

// An error response whose JSON text is exactly `size` bytes.
Response error_of_text_size(size_t size) {
  const size_t overhead = response_to_json(response::Error{""})->size();
  return response::Error{std::string(size - overhead, 'm')};
}

TEST(Frames, LargestRequestGoesOutWholeAndOneMoreByteIsRefused) {
  SocketPair p;
  const size_t overhead = request_to_json(request::Forget{""})->size();
  const Request largest = request::Forget{std::string(1048575 - overhead, 'x')};
  ASSERT_EQ(request_to_json(largest)->size(), 1048575U);
  std::thread writer([&] {
    EXPECT_TRUE(daemon_write_request(p.a.get(), largest).ok());
    auto too_big = daemon_write_request(p.a.get(), request::Forget{std::string(1048576 - overhead, 'x')});
    ASSERT_FALSE(too_big.ok());
    EXPECT_TRUE(too_big.error().is_daemon_error(DaemonError::Kind::FrameTooLarge));
    EXPECT_EQ(too_big.error().message(), "daemon frame exceeds 1048576 bytes");
    p.a.reset();
  });
  FrameReader reader(p.b.get());
  auto frame = reader.read_frame();
  ASSERT_TRUE(frame.ok()) << frame.error().to_string();
  ASSERT_TRUE(frame->has_value());
  EXPECT_EQ((*frame)->size(), 1048576U);
  auto parsed = deserialize_daemon_request(**frame);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, largest);
  writer.join();
  // Nothing of the refused frame reached the socket.
  auto end = reader.read_frame();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

TEST(Frames, LargestResponseIsWrittenOneMoreIsRefusedBeforeWriting) {
  SocketPair p;
  auto writer = std::make_unique<ConnectionWriter>(std::move(p.a));
  std::string received;
  std::thread reader([&] { received = drain(p.b.get()); });
  EXPECT_TRUE(daemon_write_event(*writer, error_of_text_size(1048575)).ok());
  auto refused = daemon_write_event(*writer, error_of_text_size(1048576));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_daemon_error(DaemonError::Kind::FrameTooLarge));
  writer.reset();
  reader.join();
  EXPECT_EQ(received.size(), 1048576U);
}

TEST(Frames, TwoFramesInOneBurstAreReadOneAfterTheOther) {
  SocketPair p;
  ASSERT_TRUE(write_all(p.a.get(), "{\"type\":\"list\"}\n{\"type\":\"detach\"}\n").ok());
  p.a.reset();
  FrameReader reader(p.b.get());
  auto first = reader.read_frame();
  auto second = reader.read_frame();
  auto end = reader.read_frame();
  ASSERT_TRUE(first.ok() && second.ok() && end.ok());
  EXPECT_EQ(**first, "{\"type\":\"list\"}\n");
  EXPECT_EQ(**second, "{\"type\":\"detach\"}\n");
  EXPECT_FALSE(end->has_value());
}

TEST(Frames, CutFrameAndEndlessLine) {
  SocketPair p;
  ASSERT_TRUE(write_all(p.a.get(), "{\"type\":\"li").ok());
  p.a.reset();
  FrameReader reader(p.b.get());
  auto cut = reader.read_frame();
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "unexpected end of file");

  SocketPair q;
  std::thread writer([&] {
    (void)write_all(q.a.get(), std::string(1048576 + 100, 'x'));
    q.a.reset();
  });
  FrameReader endless(q.b.get());
  auto too_long = endless.read_frame();
  ASSERT_FALSE(too_long.ok());
  EXPECT_TRUE(too_long.error().is_daemon_error(DaemonError::Kind::FrameTooLarge));
  q.b.reset();
  writer.join();
}

// Two writers start together, each with large frames that the socket's
// buffer cannot hold, and the reader drains only once both are under way: a
// write then stops part way through its frame with the other writer ready
// to go. Only the connection's lock keeps every frame whole.
TEST(Frames, ConcurrentWritersNeverInterleave) {
  SocketPair p;
  auto writer = std::make_unique<ConnectionWriter>(std::move(p.a));
  constexpr int kFramesEach = 4;
  const std::string bytes_a(400000, 'A');
  const std::string bytes_b(400000, 'B');
  std::latch start(2);
  std::latch under_way(2);
  auto write_frames = [&](const std::string& bytes, uint64_t seq) {
    start.arrive_and_wait();
    under_way.count_down();
    for (int i = 0; i < kFramesEach; ++i) EXPECT_TRUE(daemon_write_event(*writer, response_output(seq, bytes)).ok());
  };
  std::thread t1(write_frames, std::cref(bytes_a), 1);
  std::thread t2(write_frames, std::cref(bytes_b), 2);
  std::string received;
  std::thread reader([&] {
    under_way.wait();
    received = drain(p.b.get());
  });
  t1.join();
  t2.join();
  writer.reset();
  reader.join();
  std::map<uint64_t, int> frames;
  for (std::string_view rest = received; !rest.empty();) {
    const size_t lf = rest.find('\n');
    ASSERT_NE(lf, std::string_view::npos);
    const std::string_view frame = rest.substr(0, lf + 1);
    rest.remove_prefix(lf + 1);
    auto r = response_from_json(frame);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const auto* output = std::get_if<response::Output>(&*r);
    ASSERT_NE(output, nullptr);
    const auto& expected = output->seq == 1 ? bytes_a : bytes_b;
    auto decoded = base64_decode(output->data);
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_TRUE(*decoded == expected) << "a frame of writer " << output->seq << " holds other bytes";
    ++frames[output->seq];
  }
  EXPECT_EQ(frames, (std::map<uint64_t, int>{{1, kFramesEach}, {2, kFramesEach}}));
}

// The largest `binding` reply: a fresh baseline grown until one more entry
// would pass the frame limit. The daemon keeps bindings with a larger
// inventory untracked rather than reply with them.
TEST(Frames, LargestBindingReplyThatFits) {
  // Paths as long as a real agent's in a deep project folder.
  const std::string folder = "/Users/someone/.claude/projects/-Users-someone-src-" + std::string(40, 'p') + "/";
  auto binding = [&](size_t n) { return test::fresh_binding(n, "/work/project", folder); };
  auto size_with = [&](size_t n) { return response_to_json(response::Binding{binding(n)})->size(); };
  // Every entry (ids of six digits, paths of one length) takes the same room.
  const size_t per_entry = size_with(2) - size_with(1);
  const size_t entries = 1 + (1048575 - size_with(1)) / per_entry;
  ASSERT_EQ(size_with(entries) + per_entry, size_with(entries + 1));
  SocketPair p;
  auto writer = std::make_unique<ConnectionWriter>(std::move(p.a));
  std::string received;
  std::thread reader([&] { received = drain(p.b.get()); });
  EXPECT_TRUE(daemon_write_event(*writer, response::Binding{binding(entries)}).ok());
  auto refused = daemon_write_event(*writer, response::Binding{binding(entries + 1)});
  EXPECT_TRUE(!refused.ok() && refused.error().is_daemon_error(DaemonError::Kind::FrameTooLarge));
  writer.reset();
  reader.join();
  EXPECT_LE(received.size(), 1048576U);
  EXPECT_TRUE(response_from_json(received).ok());
  EXPECT_LT(entries, kBindingMaxInventory);  // a valid binding can be too large for one reply
}

}  // namespace
}  // namespace qh
