/*
 * Checks attach_run_writer, which drains a subscriber queue of session events and writes each one
 * as a response line to a client connection through a shared ConnectionWriter. Each test queues
 * its events before running the writer, on a thread or inline, then reads the client end of a Unix
 * socket pair. The cases show that an exit event ends the stream, that a queue whose sender goes
 * away without an exit ends in a lagged response, and that a client which has gone stops the
 * writer.
 */
#include "daemon/server/attach_writer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <csignal>
#include <thread>

#include "core/fd_io.h"
#include "daemon/protocol/response.h"

namespace qh {
namespace {

// Holds the client end of the socket pair and a shared writer that owns the other end; the test
// moves its handle into attach_run_writer.
struct Connection {
  UniqueFd client;
  std::shared_ptr<ConnectionWriter> writer;
};

Connection connection() {
  // As in the daemon: a write to a closed connection fails instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  return Connection{UniqueFd(pair[0]), std::make_shared<ConnectionWriter>(UniqueFd(pair[1]))};
}

// Reads to end of file, so it returns only once every handle to the other end is closed; a failed
// read gives empty text and a test failure.
std::string read_everything(int fd) {
  auto all = read_all(fd);
  EXPECT_TRUE(all.ok());
  return all.ok() ? *all : std::string();
}

TEST(AttachWriter, WritesOutputAndLimitsAndEndsWithTheExit) {
  auto conn = connection();
  auto queue = subscriber_queue();
  LimitEvent limit;
  limit.matched = "usage limit reached";
  limit.detected_at_unix = 5;
  ASSERT_EQ(queue.sender.try_send(session_event::Output{7, std::make_shared<const std::string>("hi")}),
            OfferResult::Sent);
  ASSERT_EQ(queue.sender.try_send(session_event::Limit{limit}), OfferResult::Sent);
  ASSERT_EQ(queue.sender.try_send(session_event::Exited{3}), OfferResult::Sent);
  // In each test the third argument equals the seq of the first queued output.
  std::thread t(attach_run_writer, std::move(queue.receiver), std::move(conn.writer), 7);
  t.join();
  // The writer has let go of its share: the connection closed.
  EXPECT_EQ(read_everything(conn.client.get()), *response_to_json(response_output(7, "hi")) + "\n" +
                                                    *response_to_json(response::Limit{limit}) + "\n" +
                                                    R"({"type":"exited","code":3})" + "\n");
  // The session's later offers to this client fail.
  EXPECT_EQ(queue.sender.try_send(session_event::Exited{}), OfferResult::Closed);
}

TEST(AttachWriter, AQueueClosedWithoutAnExitIsALag) {
  auto conn = connection();
  auto queue = subscriber_queue();
  ASSERT_EQ(queue.sender.try_send(session_event::Output{100, std::make_shared<const std::string>("abc")}),
            OfferResult::Sent);
  { SubscriberSender dropped = std::move(queue.sender); }
  // With no exit queued, the writer reports a lag whose next_seq follows the last output: 100 plus
  // the 3 bytes of abc gives 103.
  attach_run_writer(std::move(queue.receiver), std::move(conn.writer), 100);
  EXPECT_EQ(read_everything(conn.client.get()),
            *response_to_json(response_output(100, "abc")) + "\n" + R"({"type":"lagged","next_seq":103})" + "\n");
}

TEST(AttachWriter, AClientThatWentAwayEndsTheWriterQuietly) {
  auto conn = connection();
  auto queue = subscriber_queue();
  // Closing the client before the writer runs makes the writer's first write fail. SIGPIPE is
  // ignored, so the failure comes back as an error instead of ending the process.
  conn.client.reset();
  ASSERT_EQ(queue.sender.try_send(session_event::Output{0, std::make_shared<const std::string>("x")}),
            OfferResult::Sent);
  attach_run_writer(std::move(queue.receiver), std::move(conn.writer), 0);
  EXPECT_EQ(queue.sender.try_send(session_event::Exited{}), OfferResult::Closed);
}

}  // namespace
}  // namespace qh
