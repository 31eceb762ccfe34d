// One connection served in this process over a socket pair, with short
// deadlines: the head and body deadlines, the lingering close, and the
// message helpers.

#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/unix_socket.h"
#include "mcp_server/http/connection.h"
#include "support/http_serve.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

using namespace std::chrono_literals;

// A fixed peer address for every served connection, since the socket pair has none of its own.
SocketAddress loopback_peer() { return parse_socket_address("127.0.0.1:40000").value(); }

class HttpConnection : public ::testing::Test {
 protected:
  // Rates of 1000 keep rate limiting out of the way, and the short deadlines let each timeout
  // happen within the test.
  HttpConnection() : state_(rate_limit_rates(1000, 1000), HttpDeadlines{300ms, 300ms, 1000ms, 300ms}) {
    state_.auth.auth_dir = tmp_ / "auth";
    state_.dispatch.data_home = tmp_ / "qh";
    state_.auth.store = std::move(open_auth_store(state_.auth.auth_dir).value());
    // "tok" is the legacy token that requests built by mcp_post carry.
    state_.auth.legacy_digest = sha256_digest("tok");
    int fds[2];
    // The test writes and reads on fds[0]; fds[1] is the connection the server serves.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_.reset(fds[0]);
    server_end_.reset(fds[1]);
  }

  // Serves the server end on a thread; the answer the client reads.
  HttpAnswer serve_and_read(const std::function<void()>& client_side = {}) {
    // The server runs on its own thread so the client side can send while it is served. The thread
    // captures the fixture by reference and is joined before the answer is returned.
    std::thread worker([&] {
      // server_end_ is moved out, so one fixture serves one connection.
      serve_http_connection(state_, std::move(server_end_), loopback_peer(), std::chrono::steady_clock::now());
    });
    if (client_side) client_side();
    // Ten seconds is far beyond any server deadline, so a timeout answer comes from the server and
    // not from this read.
    auto answer = http_read_answer(client_.get(), 10s);
    worker.join();
    return answer;
  }

  TempDir tmp_;
  McpServeState state_;
  UniqueFd client_;
  UniqueFd server_end_;
};

TEST_F(HttpConnection, SilentClientTimesOutAtTheHeadDeadline) {
  const auto start = std::chrono::steady_clock::now();
  const auto answer = serve_and_read();
  EXPECT_EQ(answer.status, 408);
  EXPECT_EQ(answer.body, R"({"error":"request timeout"})");
  // The 408 comes no earlier than the 300 ms deadline.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(HttpConnection, PartialHeadTimesOut) {
  ASSERT_TRUE(socket_send_all(client_.get(), "GET /healthz HTTP/1.1\r\n").ok());
  EXPECT_EQ(serve_and_read().status, 408);
}

TEST_F(HttpConnection, BodyDeadlineCountsFromTheBodyRead) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string request = mcp_post(body, "tok");
  // Sends all but the last body byte: the head is complete and the body is one byte short, so only
  // a body deadline can end the wait.
  ASSERT_TRUE(socket_send_all(client_.get(), request.substr(0, request.size() - 1)).ok());
  const auto answer = serve_and_read();
  EXPECT_EQ(answer.status, 408);
}

TEST_F(HttpConnection, SurplusAfterTheAnswerIsDrained) {
  // Bytes beyond the request are discarded by the lingering close rather
  // than resetting the connection under the answer.
  const auto answer = serve_and_read([&] {
    ASSERT_TRUE(socket_send_all(client_.get(), "GET /healthz HTTP/1.1\r\n\r\n").ok());
    // Waits until the answer is readable, so the surplus arrives after the answer has been
    // written.
    pollfd p{client_.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    ASSERT_TRUE(socket_send_all(client_.get(), std::string(100000, 'x')).ok());
  });
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"status":"ok"})");
}

TEST_F(HttpConnection, ReadinessFailsWhenTheStoreCannotAnswer) {
  ASSERT_TRUE(socket_send_all(client_.get(), "GET /readyz HTTP/1.1\r\n\r\n").ok());
  // The store connection is closed before the request is served, so the readiness check cannot
  // query it.
  state_.auth.store.db.close();
  const auto answer = serve_and_read();
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, R"({"status":"not_ready"})");
}

TEST(HttpMessages, ToolCallNameAndMutation) {
  using Json = nlohmann::json;
  struct Case {
    Json message;
    std::optional<std::string> name;
  };
  // Names are cut to 64 characters, not bytes. Seventy n's give 64 bytes, while é followed by
  // seventy n's gives é and 63 n's, which is 65 bytes. A name that is not a string, params that
  // are not an object, another method, or a message that is not an object give no name.
  const std::vector<Case> cases = {
      {{{"method", "tools/call"}, {"params", {{"name", "list_jobs"}}}}, "list_jobs"},
      {{{"method", "tools/call"}, {"params", {{"name", std::string(70, 'n')}}}}, std::string(64, 'n')},
      {{{"method", "tools/call"}, {"params", {{"name", "\xc3\xa9" + std::string(70, 'n')}}}},
       "\xc3\xa9" + std::string(63, 'n')},
      {{{"method", "tools/call"}, {"params", {{"name", 3}}}}, std::nullopt},
      {{{"method", "tools/call"}, {"params", Json::array()}}, std::nullopt},
      {{{"method", "tools/list"}, {"params", {{"name", "list_jobs"}}}}, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_call_name(c.message), c.name) << c.message.dump();
  EXPECT_TRUE(tool_is_mutating("cancel_job"));
  EXPECT_FALSE(tool_is_mutating("list_jobs"));
  // An unknown tool counts as not mutating.
  EXPECT_FALSE(tool_is_mutating("no_such_tool"));
}

}  // namespace
}  // namespace qh::test
