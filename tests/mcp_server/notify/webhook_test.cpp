// The signed webhook: what is posted and how it is signed, what is refused
// before anything starts, and what curl's failures read like.

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/hash.h"
#include "mcp_server/notify/notify_command.h"
#include "mcp_server/notify/notify_config.h"
#include "mcp_server/notify/webhook.h"
#include "support/loopback_http.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecretVar = "QH_TEST_WEBHOOK_SECRET";

uint64_t fixed_clock() { return 1700000000; }

std::string header(const std::string& head, const std::string& name) {
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<none>";
  const size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

class Webhook : public ::testing::Test {
 protected:
  void configure(const std::string& url, const std::string& events = "[]") {
    tmp_.write("notify.json", R"({"url": ")" + url + R"(", "secretEnv": ")" + kSecretVar + R"(", "events": )" +
                                  events + "}");
  }
  Result<bool> send(WebhookEvent event) { return webhook_send(tmp_.path(), event, WebhookOptions{fixed_clock}); }
  static WebhookEvent event(WebhookEventKind kind, std::string title = "Run done") {
    WebhookEvent e;
    e.kind = kind;
    e.title = std::move(title);
    e.summary = "all green";
    return e;
  }

  TempDir tmp_;
};

TEST_F(Webhook, PostsTheSignedEvent) {
  LoopbackHttpServer server(200);
  configure(server.url("/hooks/quillhart"));
  ScopedEnv secret(kSecretVar, std::string("s3cret"));
  WebhookEvent e = event(WebhookEventKind::RunFinished, "Done ghp_abcdefghijklmnopqrstuvwxyz0123456789");
  e.chat_id = "chat-1";
  e.agent = "codex";
  auto sent = send(e);
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  EXPECT_TRUE(*sent);
  ASSERT_EQ(server.bodies().size(), 1u);
  const std::string body = server.bodies()[0];
  const std::string head = server.requests()[0];
  EXPECT_EQ(body,
            "{\"agent\":\"codex\",\"approvalId\":null,\"chatId\":\"chat-1\",\"event\":\"run_finished\","
            "\"message\":\"Quillhart: Done [REDACTED] \xE2\x80\x94 all green\",\"project\":null,"
            "\"source\":\"quillhart\",\"summary\":\"all green\",\"title\":\"Done [REDACTED]\"}");
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST /hooks/quillhart HTTP/1.1");
  EXPECT_EQ(header(head, "Content-Type"), "application/json");
  EXPECT_EQ(header(head, "X-Webhook-Timestamp"), "1700000000");
  const Sha256 mac = hmac_sha256("s3cret", "1700000000." + body);
  EXPECT_EQ(header(head, "X-Webhook-Signature-V2"),
            hex_lower(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())));
}

TEST_F(Webhook, ALongSecretStillVerifies) {
  LoopbackHttpServer server(204);
  configure(server.url());
  const std::string long_secret(100, 'k');
  ScopedEnv secret(kSecretVar, long_secret);
  ASSERT_TRUE(send(webhook_test_event()).ok());
  ASSERT_EQ(server.bodies().size(), 1u);
  const Sha256 mac = hmac_sha256(long_secret, "1700000000." + server.bodies()[0]);
  EXPECT_EQ(header(server.requests()[0], "X-Webhook-Signature-V2"),
            hex_lower(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())));
}

TEST_F(Webhook, NothingConfiguredNothingSent) {
  ScopedEnv path("PATH", (tmp_ / "no-programs").string());
  for (auto kind : {WebhookEventKind::RunFinished, WebhookEventKind::Test}) {
    auto sent = send(event(kind));
    ASSERT_TRUE(sent.ok());
    EXPECT_FALSE(*sent);
  }
}

TEST_F(Webhook, TheEventsFilterComesBeforeTheSecret) {
  LoopbackHttpServer server(200);
  ScopedEnv secret(kSecretVar, std::nullopt);
  configure(server.url(), R"(["limit_hit"])");
  EXPECT_FALSE(*send(event(WebhookEventKind::RunFinished)));
  EXPECT_EQ(send(event(WebhookEventKind::LimitHit)).error().to_string(),
            std::string("environment variable ") + kSecretVar + " is not set");
  configure(server.url(), R"(["Limit_hit"])");
  EXPECT_FALSE(*send(event(WebhookEventKind::LimitHit)));
  // A test event goes whatever the list says.
  EXPECT_EQ(send(webhook_test_event()).error().to_string(),
            std::string("environment variable ") + kSecretVar + " is not set");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Webhook, RefusedBeforeCurlStarts) {
  LoopbackHttpServer server(200);
  // Anything curl would do shows as a request on the server.
  struct Case {
    std::string url;
    std::optional<std::string> secret;
    std::string error;
  };
  const std::string url_rule = "the webhook URL must start with http:// or https://";
  const std::vector<Case> cases = {
      {server.url(), std::string(""), std::string("environment variable ") + kSecretVar + " is empty"},
      {"-o/tmp/x", std::string("k"), url_rule},
      {"file:///etc/passwd", std::string("k"), url_rule},
      {"HTTP://127.0.0.1/", std::string("k"), url_rule},
  };
  for (const Case& c : cases) {
    configure(c.url);
    ScopedEnv secret(kSecretVar, c.secret);
    auto sent = send(webhook_test_event());
    ASSERT_FALSE(sent.ok()) << c.url;
    EXPECT_EQ(sent.error().to_string(), c.error);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Webhook, CurlFailuresAreTheDeliveryError) {
  ScopedEnv secret(kSecretVar, std::string("k"));
  {
    LoopbackHttpServer server(500);
    configure(server.url());
    auto sent = send(webhook_test_event());
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().to_string().rfind("webhook delivery failed: curl: (22)", 0), 0u) << sent.error().to_string();
  }
  {
    configure("http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/");
    auto sent = send(webhook_test_event());
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().to_string().rfind("webhook delivery failed: curl: (7)", 0), 0u) << sent.error().to_string();
  }
  {
    ScopedEnv path("PATH", (tmp_ / "no-programs").string());
    configure("http://127.0.0.1/");
    auto sent = send(webhook_test_event());
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), "curl is required to deliver webhooks");
    EXPECT_EQ(sent.error().chain().size(), 2u);
  }
}

// A receiver that never answers: curl gives up at its own limit.
TEST_F(Webhook, ASilentReceiverTimesOut) {
  ScopedEnv secret(kSecretVar, std::string("k"));
  LoopbackHttpServer server(0);
  configure(server.url());
  auto sent = send(webhook_test_event());
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().to_string().rfind("webhook delivery failed: curl: (28)", 0), 0u) << sent.error().to_string();
}

TEST_F(Webhook, ConfigFilesReadOrRefused) {
  struct Case {
    std::string text;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"comment": 1, "secretEnv": "X", "url": "https://h/"})", true},
           {R"({"url": "https://h/"})", false},
           {R"({"url": "https://h/", "secretEnv": "X", "url": "https://i/"})", false},
           {R"({"url": "https://h/", "secretEnv": "X", "events": "limit_hit"})", false},
           {R"({"url": "https://h/", "secretEnv": "X"} x)", false},
       }) {
    tmp_.write("notify.json", c.text);
    auto loaded = notify_config_load(tmp_.path());
    EXPECT_EQ(loaded.ok(), c.valid) << c.text;
    if (!loaded.ok()) {
      EXPECT_EQ(loaded.error().message(), "notify.json is not valid");
    } else {
      EXPECT_TRUE((*loaded)->events.empty());
    }
  }
}

class NotifyCommand : public ::testing::Test {
 protected:
  Status run(McpCommand::Notify args) {
    out_.str("");
    CommandContext ctx{out_, err_, tmp_.path(), tmp_.path(), true, {}};
    return mcp_notify_command_run(args, ctx, WebhookOptions{fixed_clock});
  }
  static McpCommand::Notify args(std::optional<std::string> url, std::optional<std::string> secret_env,
                                 std::vector<std::string> events = {}, bool test = false) {
    return McpCommand::Notify{std::move(url), std::move(secret_env), std::move(events), test};
  }
  fs::path file() const { return tmp_ / "notify.json"; }

  TempDir tmp_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(NotifyCommand, NothingAskedNothingDone) {
  ASSERT_TRUE(run(args(std::nullopt, std::nullopt)).ok());
  EXPECT_EQ(out_.str(), "");
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_TRUE(run(args(std::nullopt, std::nullopt, {}, true)).ok());
  EXPECT_EQ(out_.str(), "No webhook configured. Run: quillhart mcp notify --url <url> --secret-env <NAME>\n");
}

TEST_F(NotifyCommand, SavesMergesAndRefuses) {
  const std::string secret_rule = "secret-env must name an environment variable, not hold a secret";
  EXPECT_EQ(run(args("https://h.example/hook", std::nullopt)).error().to_string(), secret_rule);
  EXPECT_FALSE(fs::exists(file()));
  for (const char* bad : {"MY-SECRET", "sk-proj-abc/def", ""}) {
    EXPECT_EQ(run(args("https://h.example/hook", std::string(bad))).error().to_string(), secret_rule) << bad;
  }
  EXPECT_EQ(run(args("HTTPS://h.example/", std::string("X"))).error().to_string(),
            "the webhook URL must start with http:// or https://");
  EXPECT_EQ(run(args("https://h.example/", std::string("X"), {"test", "bogus"})).error().to_string(),
            "unknown event bogus");
  EXPECT_FALSE(fs::exists(file()));

  ASSERT_TRUE(run(args("https://h.example/hook", std::string("HOOK_SECRET_2"), {"test"})).ok());
  EXPECT_EQ(out_.str(), "Saved " + file().string() + " (secret read from $HOOK_SECRET_2)\n");
  EXPECT_EQ(read_all(file()),
            "{\n  \"url\": \"https://h.example/hook\",\n  \"secretEnv\": \"HOOK_SECRET_2\",\n  \"events\": [\n"
            "    \"test\"\n  ]\n}");
  EXPECT_EQ(file_mode(file()), 0600u);

  ASSERT_TRUE(run(args(std::nullopt, std::nullopt, {"limit_hit"})).ok());
  EXPECT_EQ(**notify_config_load(tmp_.path()),
            (NotifyConfig{"https://h.example/hook", "HOOK_SECRET_2", {"limit_hit"}}));
  // A failing check leaves the saved file as it was.
  const std::string saved = read_all(file());
  EXPECT_FALSE(run(args("ftp://x", std::nullopt)).ok());
  EXPECT_EQ(read_all(file()), saved);
}

TEST_F(NotifyCommand, TestDeliveryThroughTheSavedConfiguration) {
  LoopbackHttpServer server(200);
  ScopedEnv secret(kSecretVar, std::string("k"));
  ASSERT_TRUE(run(args(server.url("/h"), std::string(kSecretVar), {}, true)).ok());
  EXPECT_NE(out_.str().find("Test event delivered\n"), std::string::npos) << out_.str();
  ASSERT_EQ(server.bodies().size(), 1u);
  EXPECT_NE(server.bodies()[0].find("\"event\":\"test\""), std::string::npos);
  EXPECT_NE(server.bodies()[0].find("\"title\":\"Quillhart webhook test\""), std::string::npos);
}

}  // namespace
}  // namespace qh::test
