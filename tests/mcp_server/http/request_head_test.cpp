// Reading an HTTP request head: where it ends, its lines, its request id and
// the checks of a POST head before authentication.

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "mcp_server/http/request_head.h"

namespace qh::test {
namespace {

// Builds a GET head with n header lines and no terminator, the form parse_request_head takes, for
// testing the header-line limit.
std::string head_with_header_lines(size_t n) {
  std::string head = "GET /healthz HTTP/1.1";
  for (size_t i = 0; i < n; ++i) head += "\r\nx-h" + std::to_string(i) + ": v";
  return head;
}

TEST(HttpRequestHead, ScanFindsTheBlankLineWithinTheLimit) {
  using State = HeadScan::State;
  // head_size counts the bytes before the "\r\n\r\n" terminator, so at_limit is a head of exactly
  // kHttpMaxHeadBytes and over_limit is one byte more.
  const std::string at_limit = std::string(kHttpMaxHeadBytes, 'a') + "\r\n\r\n";
  const std::string over_limit = std::string(kHttpMaxHeadBytes + 1, 'a') + "\r\n\r\n";
  struct Case {
    std::string name;
    std::string buffered;
    State state;
    size_t head_size;
  };
  // The terminator must be CR LF CR LF. "GET / HTTP/1.1" is 14 bytes, so its body starts at 18. A
  // buffer becomes TooLarge only once more than the limit has arrived with no terminator beginning
  // within it; up to that point it may still complete.
  const std::vector<Case> cases = {
      {"nothing yet", "", State::Incomplete, 0},
      {"three bytes", "\r\n\r", State::Incomplete, 0},
      {"terminator alone", "\r\n\r\n", State::Complete, 0},
      {"bare line feeds end nothing", "GET / HTTP/1.1\n\nbody", State::Incomplete, 0},
      {"body bytes follow", "GET / HTTP/1.1\r\n\r\n{\"a\"", State::Complete, 14},
      {"head of exactly the limit", at_limit, State::Complete, kHttpMaxHeadBytes},
      {"one byte over the limit", over_limit, State::TooLarge, 0},
      {"limit buffered without terminator", std::string(kHttpMaxHeadBytes, 'a'), State::Incomplete, 0},
      {"one more without terminator", std::string(kHttpMaxHeadBytes + 1, 'a'), State::TooLarge, 0},
      // The rest of a terminator that begins at the limit may still come.
      {"limit and three terminator bytes", std::string(kHttpMaxHeadBytes, 'a') + "\r\n\r", State::Incomplete, 0},
      {"one more and a CR", std::string(kHttpMaxHeadBytes + 1, 'a') + "\r", State::TooLarge, 0},
  };
  for (const auto& c : cases) {
    const HeadScan scan = scan_request_head(c.buffered);
    EXPECT_EQ(scan.state, c.state) << c.name;
    // head_size and body_start are meaningful only for a complete head.
    if (c.state == State::Complete) {
      EXPECT_EQ(scan.head_size, c.head_size) << c.name;
      EXPECT_EQ(scan.body_start, c.head_size + 4) << c.name;
    }
  }
}

TEST(HttpRequestHead, ScanFromAnEarlierSearchFindsATerminatorAcrossReads) {
  // Bytes arrive one at a time; each scan starts where the previous one
  // stopped, and the terminator split over several reads is still found.
  const std::string bytes = "POST /mcp HTTP/1.1\r\nA: b\r\n\r\nxyz";
  std::string buffered;
  // searched tells the scan how far earlier scans got. A terminator that began before that point
  // must still be found, as here, where each read adds one byte.
  size_t searched = 0;
  HeadScan scan;
  for (char c : bytes) {
    buffered.push_back(c);
    scan = scan_request_head(buffered, searched);
    if (scan.state == HeadScan::State::Complete) break;
    // Set only after an incomplete scan, to the whole buffer, just as a caller does after each
    // read.
    searched = buffered.size();
  }
  ASSERT_EQ(scan.state, HeadScan::State::Complete);
  // The head excludes the terminator, and "xyz" is left as body.
  EXPECT_EQ(buffered.substr(0, scan.head_size), "POST /mcp HTTP/1.1\r\nA: b");
}

// Feeds `bytes` to the scan as connection.cpp does: reads of at most 2048
// bytes, also cut at each of `cuts`, each appended and scanned from where the
// previous scan stopped, until the scan decides.
HeadScan scan_in_reads(const std::string& bytes, const std::vector<size_t>& cuts) {
  std::string buffered;
  size_t searched = 0;
  HeadScan scan;
  size_t at = 0;
  while (at < bytes.size()) {
    // Each read takes at most 2048 bytes and ends sooner at the first cut inside it.
    size_t end = std::min(bytes.size(), at + 2048);
    for (size_t cut : cuts) {
      // A cut at the start of the read, or at or beyond its end, does not shorten it.
      if (cut > at && cut < end) end = cut;
    }
    buffered.append(bytes, at, end - at);
    at = end;
    scan = scan_request_head(buffered, searched);
    // Both Complete and TooLarge end the reads, and later bytes are never appended.
    if (scan.state != HeadScan::State::Incomplete) return scan;
    searched = buffered.size();
  }
  // The scan stays Incomplete when the bytes run out first.
  return scan;
}

TEST(HttpRequestHead, TheLimitDoesNotDependOnHowTheHeadArrives) {
  // size is the whole head before the terminator: this line plus the padding of 'a' after it.
  const std::string line = "GET /healthz HTTP/1.1\r\nX-Pad: ";
  // Sizes run from two under the limit to one over, so the edge is crossed in both directions.
  for (size_t size = kHttpMaxHeadBytes - 2; size <= kHttpMaxHeadBytes + 1; ++size) {
    const std::string bytes = line + std::string(size - line.size(), 'a') + "\r\n\r\n";
    // The last head byte and the four of the terminator: a read may start
    // at any of them, in every combination.
    const size_t region = size - 1;
    // Bit b of mask cuts before byte region + b. For example, mask 6 cuts before region + 1 and
    // region + 2, so the first CR of the terminator arrives in a read of its own.
    for (unsigned mask = 0; mask < 32; ++mask) {
      std::vector<size_t> cuts;
      for (size_t bit = 0; bit < 5; ++bit) {
        if ((mask & (1u << bit)) != 0) cuts.push_back(region + bit);
      }
      SCOPED_TRACE("head of " + std::to_string(size) + " bytes, reads cut before byte " +
                   testing::PrintToString(cuts));
      const HeadScan scan = scan_in_reads(bytes, cuts);
      // Whatever the cuts, a head up to the limit completes at its own size, and a head one byte
      // over is refused.
      if (size <= kHttpMaxHeadBytes) {
        ASSERT_EQ(scan.state, HeadScan::State::Complete);
        EXPECT_EQ(scan.head_size, size);
        EXPECT_EQ(scan.body_start, size + 4);
      } else {
        EXPECT_EQ(scan.state, HeadScan::State::TooLarge);
      }
    }
  }
}

TEST(HttpRequestHead, MalformedHeadsGetTheirAnswers) {
  struct Case {
    std::string head;
    uint16_t status;
    std::string body;
  };
  // A request line is three parts split by single spaces: an upper-case method, a target starting
  // with '/', and a version of HTTP/1.x. A header name is a token with the colon straight after
  // it, and a line starting with a blank is a fold. One header line beyond kHttpMaxHeaderLines
  // gives 431 rather than 400.
  const std::vector<Case> cases = {
      {"GET /x HTTP/1.1\r\nA: \xff", 400, R"({"error":"head is not UTF-8"})"},
      {"GET  /x HTTP/1.1", 400, R"({"error":"bad request line"})"},
      {"GET /x HTTP/1.1 ", 400, R"({"error":"bad request line"})"},
      {"get /x HTTP/1.1", 400, R"({"error":"bad request line"})"},
      {"GET x HTTP/1.1", 400, R"({"error":"bad request line"})"},
      {"GET /x HTTP/2", 400, R"({"error":"bad request line"})"},
      {"GET /x", 400, R"({"error":"bad request line"})"},
      {" HTTP/1.1", 400, R"({"error":"bad request line"})"},
      {"", 400, R"({"error":"bad request line"})"},
      {"GET\t/x HTTP/1.1", 400, R"({"error":"bad request line"})"},
      // A bare line feed does not end the request line.
      {"GET /x HTTP/1.1\nHost: a", 400, R"({"error":"bad request line"})"},
      {"GET /x HTTP/1.1\r\nA: b\r\n c", 400, R"({"error":"folded header lines are not accepted"})"},
      {"GET /x HTTP/1.1\r\n\tc: d", 400, R"({"error":"folded header lines are not accepted"})"},
      {"GET /x HTTP/1.1\r\nno colon", 400, R"({"error":"header without a colon"})"},
      {"GET /x HTTP/1.1\r\nHost : a", 400, R"({"error":"bad header name"})"},
      {"GET /x HTTP/1.1\r\n: a", 400, R"({"error":"bad header name"})"},
      {"GET /x HTTP/1.1\r\nX(y): a", 400, R"({"error":"bad header name"})"},
      {head_with_header_lines(kHttpMaxHeaderLines + 1), 431, R"({"error":"request headers too large"})"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_request_head(c.head);
    // Every malformed head yields a ready answer in place of a parsed head.
    ASSERT_TRUE(std::holds_alternative<McpHttpResponse>(parsed)) << c.head;
    const auto& answer = std::get<McpHttpResponse>(parsed);
    EXPECT_EQ(answer.status, c.status) << c.head;
    EXPECT_EQ(answer.body, c.body) << c.head;
  }
}

TEST(HttpRequestHead, WellFormedHeadsKeepTheirFields) {
  // Names are stored in lower case and values are trimmed. Duplicate names are all kept in order,
  // an empty value is allowed, and every token symbol may appear in a name.
  const auto parsed = parse_request_head(
      "POST /mcp?x=%20y HTTP/1.0\r\nContent-Type:  application/json \r\nX-A: 1\r\nx-a:2\r\nEmpty:\r\n"
      "T!#$%&'*+-.^_`|~0: v");
  ASSERT_TRUE(std::holds_alternative<HttpRequestHead>(parsed));
  const auto& head = std::get<HttpRequestHead>(parsed);
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/mcp?x=%20y");
  EXPECT_EQ(head.version, "HTTP/1.0");
  ASSERT_EQ(head.headers.size(), 5u);
  EXPECT_EQ(head.headers[0].name, "content-type");
  EXPECT_EQ(head.headers[0].value, "application/json");
  EXPECT_EQ(head.headers[3].name, "empty");
  EXPECT_EQ(head.headers[3].value, "");
  EXPECT_EQ(head.headers[4].name, "t!#$%&'*+-.^_`|~0");
  // Both "X-A" and "x-a" count, because names are stored lowered.
  EXPECT_EQ(header_count(head, "x-a"), 2u);
  EXPECT_EQ(first_header(head, "x-a"), "1");
  // A missing header gives an empty optional.
  EXPECT_FALSE(first_header(head, "origin"));

  // Exactly kHttpMaxHeaderLines header lines are still accepted.
  const auto at_limit = parse_request_head(head_with_header_lines(kHttpMaxHeaderLines));
  ASSERT_TRUE(std::holds_alternative<HttpRequestHead>(at_limit));
  EXPECT_EQ(std::get<HttpRequestHead>(at_limit).headers.size(), kHttpMaxHeaderLines);
}

TEST(HttpRequestHead, RequestIdIsEchoedOnlyWhenUsable) {
  const std::string id64(64, 'a');
  struct Case {
    std::string given;
    bool echoed;
  };
  // An id is echoed only if it has 1 to 64 characters, each a letter, digit, '-', '_' or '.'. A
  // 65-character id, an empty id, a blank, a slash or a non-ASCII letter are not echoed.
  const std::vector<Case> cases = {
      {"abc-DEF_1.2", true}, {id64, true},     {id64 + "a", false}, {"", false},
      {"a b", false},        {"a/b", false},   {"é", false},
  };
  for (const auto& c : cases) {
    HttpRequestHead head;
    head.headers.push_back({"x-request-id", c.given});
    // A usable second id is never taken in place of an unusable first one; a new id is made
    // instead.
    head.headers.push_back({"x-request-id", "second"});
    const std::string id = request_id_for(head);
    if (c.echoed) {
      EXPECT_EQ(id, c.given);
    } else {
      // A made id is "req-" followed by 16 lower-case hex digits, 20 characters in all.
      EXPECT_EQ(id.size(), 20u) << c.given;
      EXPECT_TRUE(id.starts_with("req-")) << c.given;
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
    }
  }
  // Two ids made for the same empty head differ, so they are not derived from the head alone.
  EXPECT_NE(request_id_for(HttpRequestHead{}), request_id_for(HttpRequestHead{}));
}

TEST(HttpRequestHead, PostChecksInTheirOrder) {
  struct Case {
    std::string name;
    std::vector<HttpHeader> headers;
    uint16_t status;  // 0: accepted with `length`
    std::string body;
    uint64_t length = 0;
  };
  const HttpHeader json{"content-type", "application/json"};
  // Transfer-Encoding is refused even beside a valid length. A missing length gives 411. Lengths
  // must agree textually across headers, so "10" and "010" conflict. A length must be decimal
  // digits with an optional '+', fit in 64 bits, and be nonzero. 2^64 - 1 parses and is then too
  // large, while 2^64 is malformed. Only the first Content-Type counts, its media type matched
  // without regard to case or parameters.
  const std::vector<Case> cases = {
      {"plain", {{"content-length", "10"}, json}, 0, "", 10},
      {"plus sign", {{"content-length", "+10"}, json}, 0, "", 10},
      {"two equal lengths", {{"content-length", "10"}, {"content-length", "10"}, json}, 0, "", 10},
      {"the limit itself", {{"content-length", "100"}, json}, 0, "", 100},
      {"media type in capitals with a charset",
       {{"content-length", "1"}, {"content-type", "APPLICATION/JSON; charset=utf-8"}}, 0, "", 1},
      {"transfer encoding first",
       {{"transfer-encoding", "identity"}, {"content-length", "10"}, json}, 400,
       R"({"error":"Transfer-Encoding is not supported; send Content-Length"})"},
      {"no length", {json}, 411, R"({"error":"Content-Length required"})"},
      {"10 and 010", {{"content-length", "10"}, {"content-length", "010"}, json}, 400,
       R"({"error":"conflicting Content-Length headers"})"},
      {"empty length", {{"content-length", ""}, json}, 400, R"({"error":"bad Content-Length"})"},
      {"plus alone", {{"content-length", "+"}, json}, 400, R"({"error":"bad Content-Length"})"},
      {"minus", {{"content-length", "-1"}, json}, 400, R"({"error":"bad Content-Length"})"},
      {"hex", {{"content-length", "0x10"}, json}, 400, R"({"error":"bad Content-Length"})"},
      {"beyond 64 bits", {{"content-length", "18446744073709551616"}, json}, 400,
       R"({"error":"bad Content-Length"})"},
      {"zero", {{"content-length", "0"}, json}, 400, R"({"error":"empty body"})"},
      {"one over the limit", {{"content-length", "101"}, json}, 413,
       R"({"error":"request body too large","max_bytes":100})"},
      {"largest length", {{"content-length", "18446744073709551615"}, json}, 413,
       R"({"error":"request body too large","max_bytes":100})"},
      {"text/json", {{"content-length", "1"}, {"content-type", "text/json"}}, 415,
       R"({"error":"Content-Type must be application/json"})"},
      {"no media type", {{"content-length", "1"}}, 415, R"({"error":"Content-Type must be application/json"})"},
      {"only the first media type counts",
       {{"content-length", "1"}, {"content-type", "text/plain"}, json}, 415,
       R"({"error":"Content-Type must be application/json"})"},
  };
  for (const auto& c : cases) {
    HttpRequestHead head{"POST", "/mcp", "HTTP/1.1", c.headers};
    // The body limit is 100 bytes, so 100 is accepted and 101 is refused with max_bytes 100.
    const auto checked = check_post_head(head, 100);
    // A status of 0 marks a case that must pass and yield its length.
    if (c.status == 0) {
      ASSERT_TRUE(std::holds_alternative<uint64_t>(checked)) << c.name;
      EXPECT_EQ(std::get<uint64_t>(checked), c.length) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<McpHttpResponse>(checked)) << c.name;
      EXPECT_EQ(std::get<McpHttpResponse>(checked).status, c.status) << c.name;
      EXPECT_EQ(std::get<McpHttpResponse>(checked).body, c.body) << c.name;
    }
  }
}

}  // namespace
}  // namespace qh::test
