/*
 * Tests health_probe and wait_for_health against a loopback HTTP server that answers every request
 * with one fixed reply, or never answers. The probe sends one GET /healthz and counts as healthy
 * only for an HTTP/1.1 200 reply whose UTF-8 body holds {"status":"ok"} early enough. The cases
 * show that the marker after 9000 bytes of tail is missed, while the same marker before that tail
 * is found. wait_for_health stops at the first healthy answer. When the server stays silent, it
 * gives up after the context's health_wait and reports the newest log lines.
 */
#include "service/health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "service/recording_runner.h"
#include "service/service_manager.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

using test::HttpReply;
using test::LoopbackHttpServer;

// Any uint16_t port makes a valid address here, so value() is not reached with an error.
SocketAddress loopback(uint16_t port) {
  return parse_socket_address("127.0.0.1:" + std::to_string(port)).value();
}

// The reply is captured by value, so every request the server gets is answered the same, whatever
// it asks.
LoopbackHttpServer answering(HttpReply reply) {
  return LoopbackHttpServer([reply](const std::string&) { return reply; });
}

TEST(ServiceHealth, ProbeJudgesTheReply) {
  const std::string ok_body = R"({"status":"ok"})";
  // At 9000 bytes the tail puts the marker past the first 8192 bytes in one case and leaves it
  // ahead of them in another.
  const std::string long_tail(9000, 'x');
  const struct {
    std::string name;
    HttpReply reply;
    bool healthy;
  } cases[] = {
      {"200 with ok", test::http_reply(200, ok_body), true},
      {"503 with ok", test::http_reply(503, ok_body), false},
      {"200 with a bare ok", test::http_reply(200, "ok"), false},
      {"ok past 8192 bytes", test::http_reply(200, long_tail + ok_body), false},
      {"ok before a long tail", test::http_reply(200, ok_body + long_tail), true},
      {"HTTP/1.0", HttpReply{HttpReply::Kind::Bytes, "HTTP/1.0 200 OK\r\n\r\n" + ok_body}, false},
      {"not UTF-8", HttpReply{HttpReply::Kind::Bytes, "HTTP/1.1 200 OK\r\n\r\n\xff" + ok_body}, false},
      {"closed without a word", HttpReply{HttpReply::Kind::Bytes, ""}, false},
  };
  // Each case gets a fresh server, so requests() holds only this probe's request, checked as the
  // server records it.
  for (const auto& c : cases) {
    auto server = answering(c.reply);
    EXPECT_EQ(health_probe(loopback(server.port()), 2), c.healthy) << c.name;
    ASSERT_EQ(server.requests().size(), 1u) << c.name;
    EXPECT_EQ(server.requests()[0], "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                        "\r\nConnection: close")
        << c.name;
  }
}

TEST(ServiceHealth, ProbeOfASilentServerOrAClosedPortIsFalse) {
  // Accepts connections but sends nothing back; the timing check keeps the probe from waiting on
  // it for five seconds or more.
  LoopbackHttpServer silent(0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(health_probe(loopback(silent.port()), 1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // A refused connection is an unhealthy result, not an error.
  EXPECT_FALSE(health_probe(loopback(test::closed_loopback_port()), 1));
}

// Answers true on every call, so the keys never stand in the way of a healthy result here.
class StaticKeys final : public KeyProbe {
 public:
  Result<bool> can_authenticate() override { return true; }
};

TEST(ServiceHealth, WaitFindsARunningServerAtOnce) {
  auto server = answering(test::http_reply(200, R"({"status":"ok"})"));
  test::TempDir dir;
  test::RecordingRunner runner;
  StaticKeys keys;
  ServiceContext ctx{dir.path(), dir.path(), dir.path(), ServiceManager{ServiceManager::Kind::Launchd, 1},
                     std::chrono::seconds(10), runner, keys};
  auto waited = wait_for_health(ctx, loopback(server.port()));
  ASSERT_TRUE(waited.ok()) << waited.error().to_string();
  // A single request shows that the wait does not probe again once an answer is healthy.
  EXPECT_EQ(server.requests().size(), 1u);
}

// A server that never answers: the wait gives up after its ten seconds and
// shows the newest twenty log lines, or why there are none.
TEST(ServiceHealth, WaitGivesUpWithTheNewestLogLines) {
  LoopbackHttpServer silent(0);
  test::TempDir dir;
  test::RecordingRunner runner;
  StaticKeys keys;
  // The data folder is dir/data, so the log is read from data/logs/mcp-serve.log and the message
  // names data/service.env.
  ServiceContext ctx{dir.path(), dir / "data", dir.path(), ServiceManager{ServiceManager::Kind::Launchd, 1},
                     std::chrono::seconds(10), runner, keys};
  std::string log;
  for (int i = 1; i <= 25; ++i) log += "line " + std::to_string(i) + "\n";
  dir.write("data/logs/mcp-serve.log", log);
  const SocketAddress address = loopback(silent.port());
  const auto started = std::chrono::steady_clock::now();
  auto waited = wait_for_health(ctx, address);
  const auto took = std::chrono::steady_clock::now() - started;
  // The wait lasts at least its ten seconds of health_wait and at most four seconds more.
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(14));
  ASSERT_FALSE(waited.ok());
  std::string newest;
  for (int i = 6; i <= 25; ++i) newest += (i > 6 ? "\n" : "") + std::string("line ") + std::to_string(i);
  const std::string env_file = (dir / "data/service.env").string();
  EXPECT_EQ(waited.error().to_string(),
            "the service did not answer http://" + address.to_string() +
                "/healthz within 10 seconds.\nLast log lines:\n" + newest +
                "\nCommon causes: no API key (quillhart admin key create --tenant local --kind operator --scope "
                "read,execute), the port is taken (reinstall with --bind 127.0.0.1:PORT), or a bad line in " +
                env_file + ".");

  // Without a log the message says why.
  std::filesystem::remove(dir / "data/logs/mcp-serve.log");
  // A zero wait against a refused port gives up at once; only the log part of the message is under
  // test.
  ctx.health_wait = std::chrono::milliseconds(0);
  const SocketAddress closed = loopback(test::closed_loopback_port());
  auto no_log = wait_for_health(ctx, closed);
  ASSERT_FALSE(no_log.ok());
  // Where the lines would go, the message gives the missing path and the system's error text.
  EXPECT_NE(no_log.error().to_string().find("Last log lines:\n(no logs: no log yet at " +
                                            (dir / "data/logs/mcp-serve.log").string() +
                                            ": No such file or directory)\nCommon causes:"),
            std::string::npos)
      << no_log.error().to_string();
}

}  // namespace
}  // namespace qh
