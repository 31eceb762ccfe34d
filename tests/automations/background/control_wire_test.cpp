// The control socket's lines: request and reply decoding, and the one-line
// read with its size limit and its deadline over the whole request.

#include "automations/background/control_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/fd_io.h"
#include "core/unique_fd.h"

namespace qh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each case holds either the request the line must decode to or a fragment the error text must
// contain. Together they show that key order does not matter, that unknown, missing and duplicate
// fields are refused by name, and that non-object or non-JSON lines fail.
TEST(ControlWire, RequestsDecodeOrNameTheFault) {
  struct ControlWireCase {
    std::string line;
    std::optional<ControlRequest> request;
    std::string error;
  };
  const std::vector<ControlWireCase> cases = {
      {R"({"action":"status"})", ControlRequest{ControlRequest::Status{}}, ""},
      {R"({"action":"stop","owner":"o-1"})", ControlRequest{ControlRequest::Stop{"o-1"}}, ""},
      {R"({"owner":"o-1","action":"stop"})", ControlRequest{ControlRequest::Stop{"o-1"}}, ""},
      {R"({"action":"stop","owner":"x","force":true})", std::nullopt, "unknown field `force`"},
      {R"({"action":"status","verbose":1})", std::nullopt, "unknown field `verbose`"},
      {R"({"action":"stop"})", std::nullopt, "missing field `owner`"},
      {R"({"owner":"x"})", std::nullopt, "missing field `action`"},
      {R"({"action":"restart"})", std::nullopt, "unknown variant `restart`"},
      {R"({"action":"stop","owner":"a","owner":"b"})", std::nullopt, "duplicate field `owner`"},
      {R"(["status"])", std::nullopt, "invalid type"},
      {"status", std::nullopt, "syntax error"},
  };
  for (const auto& c : cases) {
    auto got = control_request_decode(c.line);
    // A case with a request must decode to exactly that value. Otherwise only a fragment of the
    // error is matched, so the rest of the message is free to change without breaking this test.
    if (c.request) {
      ASSERT_TRUE(got.ok()) << c.line << ": " << got.error().to_string();
      EXPECT_EQ(got.value(), *c.request) << c.line;
    } else {
      ASSERT_FALSE(got.ok()) << c.line;
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << c.line << ": " << got.error().to_string();
    }
  }
}

// Request lines end with a line feed, and quotes in the owner are escaped: o"1 is written as o\"1.
TEST(ControlWire, LinesAreCompactWithKeysInOrder) {
  EXPECT_EQ(control_request_line({ControlRequest::Status{}}), "{\"action\":\"status\"}\n");
  EXPECT_EQ(control_request_line({ControlRequest::Stop{"o\"1"}}), "{\"action\":\"stop\",\"owner\":\"o\\\"1\"}\n");
  // Judging by the expected output, the braces fill message, owner, running in that order, yet the
  // JSON always puts running first, then message and owner.
  const SchedulerStatus status{"Running", "own", true};
  EXPECT_EQ(scheduler_status_json(status), R"({"running":true,"message":"Running","owner":"own"})");
  EXPECT_EQ(control_reply_line({status, std::nullopt}),
            "{\"status\":{\"running\":true,\"message\":\"Running\",\"owner\":\"own\"},\"error\":null}\n");
  // A reply carrying only an error still writes status as an explicit null rather than leaving the
  // key out.
  EXPECT_EQ(control_reply_line({std::nullopt, "bad"}), "{\"status\":null,\"error\":\"bad\"}\n");
}

// Absent top-level keys decode as empty optionals, so "{}" is a valid reply with neither status
// nor error.
TEST(ControlWire, RepliesTreatMissingKeysAsNullAndRefuseOthers) {
  auto empty = control_reply_decode("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty.value().status);
  EXPECT_FALSE(empty.value().error);

  // Unknown keys of the status are ignored, its three keys required.
  auto extra = control_reply_decode(R"({"status":{"running":false,"message":"m","owner":"o","pid":7}})");
  ASSERT_TRUE(extra.ok()) << extra.error().to_string();
  EXPECT_EQ(extra.value().status->message, "m");
  EXPECT_FALSE(extra.value().status->running);

  // Refused in turn: an unknown top-level key, a status without owner, a repeated error key, and
  // running given as a string.
  for (std::string_view bad : {R"({"status":null,"error":null,"extra":1})", R"({"status":{"running":true,"message":"m"}})",
                               R"({"error":"a","error":"b"})", R"({"status":{"running":"yes","message":"m","owner":"o"}})"}) {
    EXPECT_FALSE(control_reply_decode(bad).ok()) << bad;
  }
}

// A connected pair: the test writes on one end, the reader reads the other.
struct Pair {
  // Both ends close when the Pair is destroyed; SOCK_CLOEXEC keeps them out of any child the
  // process starts.
  UniqueFd reader;
  UniqueFd writer;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    reader.reset(fds[0]);
    writer.reset(fds[1]);
  }
};

// The bytes are written on their own thread so that a payload larger than the socket buffer cannot
// block before the reader runs. The 5 s deadline bounds a case that would otherwise wait forever.
Result<std::string> read_sent(std::string_view bytes, bool close_after) {
  Pair p;
  std::thread send([&] {
    EXPECT_TRUE(write_all(p.writer.get(), bytes).ok());
    // Resetting the writer closes it, so the reader sees end of stream instead of waiting out the
    // deadline.
    if (close_after) p.writer.reset();
  });
  auto line = control_line_read(p.reader.get(), Clock::now() + 5s);
  // Joined before returning so the Pair outlives the writer thread.
  send.join();
  return line;
}

// 8191 spaces plus the line feed make 8192 bytes and are accepted, and the line comes back without
// its line feed (size 8191). 8192 spaces plus the line feed make 8193 bytes and are refused.
TEST(ControlWire, LineLimitIsOn8192BytesWithTheLineFeed) {
  const std::string fits = std::string(8191, ' ') + "\n";
  auto ok = read_sent(fits, false);
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok.value().size(), 8191u);

  auto long_line = read_sent(std::string(8192, ' ') + "\n", false);
  ASSERT_FALSE(long_line.ok());
  EXPECT_EQ(long_line.error().to_string(), "Invalid scheduler control message");
}

TEST(ControlWire, IncompleteEmptyOrNonUtf8LinesAreRefused) {
  struct ControlWireCase {
    std::string bytes;
    std::string error;
  };
  // Every case closes the writer after its bytes; the empty case is a peer that closes without
  // sending anything.
  const std::vector<ControlWireCase> cases = {
      {R"({"action":"status"})", "Invalid scheduler control message"},  // peer closed without a line feed
      {"", "Invalid scheduler control message"},
      {"\xff\xfe\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto got = read_sent(c.bytes, true);
    ASSERT_FALSE(got.ok()) << c.bytes;
    EXPECT_EQ(got.error().to_string(), c.error);
  }
  // Whatever follows the first line feed is not part of the line.
  auto first = read_sent("{}\n{\"more\":1}\n", true);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), "{}");
}

// A peer that keeps sending a byte now and then cannot stretch the read past
// its deadline: the deadline is for the whole line, not for each read.
TEST(ControlWire, TricklingPeerIsCutOffAtTheDeadline) {
  Pair p;
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string line = R"({"action":"status"})";
    for (char c : line) {
      if (stop) return;
      if (!write_all(p.writer.get(), std::string_view(&c, 1)).ok()) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  // The 19-byte line at 100 ms a byte would take about 1.9 s, so only about five bytes arrive
  // before 500 ms. A timeout per read would restart with each byte and never fire.
  auto got = control_line_read(p.reader.get(), Clock::now() + 500ms);
  // Set once the read has returned, so the trickle thread quits at its next byte. The join keeps
  // it from writing after the Pair is gone.
  stop = true;
  trickle.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().os_error(), ETIMEDOUT);
}

}  // namespace
}  // namespace qh
