// The standard input/output loop on descriptors: lines longer than the
// bound are skipped and answered, and the loop goes on.

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/text.h"
#include "core/unique_fd.h"
#include "mcp_server/rpc/stdio_server.h"
#include "rpc_fixture.h"

namespace qh::test {
namespace {

class McpStdio : public RpcFixture {
 protected:
  // Serves `input` with the given bound; standard output's lines.
  std::string serve(const std::string& input, size_t max_line) {
    const auto in = tmp_.write("in", input);
    const auto out = tmp_ / "out";
    UniqueFd in_fd(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out_fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    RpcSession session = local_session();
    status_ = mcp_stdio_serve(in_fd.get(), out_fd.get(), session, max_line);
    return read_all(out);
  }
  Status status_;
};

TEST_F(McpStdio, OverlongLinesAreSkippedAndAnswered) {
  const std::string ping = R"({"id":1,"method":"ping"})";
  const std::string long_line = R"({"id":2,"method":"ping","params":{"pad":")" + std::string(300, 'x') + "\"}}";
  const std::string expected_refusal =
      R"({"error":{"code":-32700,"message":"invalid JSON: line exceeds 64 bytes"},"id":null,"jsonrpc":"2.0"})";
  const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
  EXPECT_EQ(serve(long_line + "\n" + ping + "\n", 64), expected_refusal + "\n" + pong + "\n");
  EXPECT_TRUE(status_.ok());
  // A last overlong line without a line feed is answered too.
  EXPECT_EQ(serve(ping + "\n" + long_line, 64), pong + "\n" + expected_refusal + "\n");
  // A line of exactly the bound is read.
  const std::string exact = ping + std::string(64 - ping.size(), ' ');
  EXPECT_EQ(serve(exact + "\n", 64), pong + "\n");
}

TEST_F(McpStdio, InvalidUtf8EndsTheLoopAfterEarlierAnswers) {
  EXPECT_EQ(serve(R"({"id":1,"method":"ping"})" "\n\xc3\x28\n", 1024), R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n");
  ASSERT_FALSE(status_.ok());
  EXPECT_EQ(status_.error().to_string(), "read standard input: stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace qh::test
