// `quillhart mcp serve` through the real binary on loopback ports: its
// start-up checks, the answers to well-formed and malformed requests on a
// raw socket, bearer authentication and its audit rows, the limits, CORS,
// and a full worker pool.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/local_server.h"
#include "core/socket_address.h"
#include "core/unix_socket.h"
#include "mcp_server/auth/audit.h"
#include "mcp_server/auth/auth_store.h"
#include "mcp_server/auth/keys.h"
#include "process_group/proc_scan.h"
#include "support/conversation_rows.h"
#include "support/http_serve.h"
#include "support/run_binary.h"

namespace qh::test {
namespace {

using Json = nlohmann::json;

const std::string kListTools = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

RunResult serve_refused(const Sandbox& sb, std::vector<std::string> serve_args,
                        std::map<std::string, std::string> env = {{"QUILLHART_MCP_TOKEN", "tok"}},
                        std::vector<std::string> mcp_args = {}) {
  RunOptions opts;
  opts.args = {"mcp"};
  opts.args.insert(opts.args.end(), mcp_args.begin(), mcp_args.end());
  opts.args.push_back("serve");
  opts.args.insert(opts.args.end(), serve_args.begin(), serve_args.end());
  opts.env = std::move(env);
  opts.timeout = std::chrono::seconds(20);
  return sb.run(opts);
}

// Every answer carries these, whatever its status.
void expect_fixed_headers(const HttpAnswer& answer) {
  EXPECT_EQ(answer.header("Connection"), "close") << answer.raw;
  EXPECT_EQ(answer.header("Content-Type"), "application/json") << answer.raw;
  EXPECT_EQ(answer.header("Cache-Control"), "no-store") << answer.raw;
  EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff") << answer.raw;
  EXPECT_EQ(answer.header("X-Frame-Options"), "DENY") << answer.raw;
  EXPECT_EQ(answer.header("Referrer-Policy"), "no-referrer") << answer.raw;
  EXPECT_EQ(answer.header("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'") << answer.raw;
  EXPECT_TRUE(answer.header("X-Request-Id").has_value()) << answer.raw;
  EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size())) << answer.raw;
}

std::vector<AuditRow> audit_rows(const Sandbox& sb) {
  auto store = open_auth_store(mcp_auth_dir(sb.data_home()));
  if (!store.ok()) throw std::runtime_error(store.error().to_string());
  auto rows = auth_store_list_audit(*store, std::nullopt, 1000);
  if (!rows.ok()) throw std::runtime_error(rows.error().to_string());
  return *rows;
}

TEST(McpHttpStartup, RefusedStartups) {
  Sandbox sb;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
    std::vector<std::string> mcp_args = {};
  };
  const std::map<std::string, std::string> token = {{"QUILLHART_MCP_TOKEN", "tok"}};
  const std::string no_credential =
      "no credential can authenticate: create one with `quillhart admin key create --tenant local --kind operator "
      "--scope read,execute` (or set QUILLHART_MCP_TOKEN, deprecated)";
  const std::vector<Case> cases = {
      {{}, {}, no_credential},
      {{}, {{"QUILLHART_MCP_TOKEN", "   "}}, no_credential},
      {{}, {{"QUILLHART_MCP_TOKEN", " to k "}}, "QUILLHART_MCP_TOKEN must not contain white space"},
      {{}, {{"QUILLHART_MCP_TOKEN", "to\tk"}}, "QUILLHART_MCP_TOKEN must not contain white space"},
      {{"--bind", "0.0.0.0:0"}, token, "refusing non-loopback bind without --allow-lan and --behind-tls-proxy"},
      {{"--bind", "0.0.0.0:0", "--allow-lan"},
       token,
       "--allow-lan serves plain HTTP; pass --behind-tls-proxy to confirm TLS terminates at a trusted reverse proxy "
       "(see docs/production/security.md)"},
      {{"--workers", "0"}, token, "workers and queue must be positive"},
      {{"--max-body-bytes", "0"}, token, "max body size must be positive"},
      {{"--bind", "no-such-host.invalid:0"}, token, "cannot resolve --bind address"},
      {{"--bind", "127.0.0.1"}, token, "cannot resolve --bind address"},
      {{"--trusted-proxy", "10.0.0.0/33"}, token, "10.0.0.0/33 has a bad prefix length"},
      {{"--trusted-proxy", "proxy"}, token, "proxy is not an IP address or CIDR range"},
      {{}, token, "unknown scope everything", {"--scope", "everything"}},
  };
  for (const auto& c : cases) {
    const auto r = serve_refused(sb, c.args, c.env, c.mcp_args);
    EXPECT_EQ(r.exit_code, 1) << c.err << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(r.timed_out) << c.err;
  }
  for (const std::string origin :
       {"http://127.0.0.1:3000/", "http://a.test?x", "http://a.test#f", "*", "http://*", "HTTP://a.test",
        "ftp://a.test", "http://", "a.test"}) {
    const auto r = serve_refused(sb, {"--cors-origin", "http://ok.test", "--cors-origin", origin});
    EXPECT_EQ(r.exit_code, 1) << origin;
    EXPECT_NE(r.err.find("--cors-origin must be scheme://host[:port] with no path, not " + origin), std::string::npos)
        << r.err;
  }
}

TEST(McpHttpStartup, UntrimmedLegacyTokenAndWideBind) {
  Sandbox sb;
  // The token is the value exactly as read, blanks around it included: the
  // trimmed text is not it, and a presented token is trimmed, so nothing
  // this server is sent can match.
  ServeProcess server(sb, {"--cors-origin", "http://127.0.0.1:3000"}, {{"QUILLHART_MCP_TOKEN", "  legacy-tok  "}});
  EXPECT_NE(server.err().find("(loopback_only=true, workers=16)"), std::string::npos) << server.err();
  auto answer = http_exchange(server.port(), mcp_post(kListTools, "legacy-tok"));
  EXPECT_EQ(answer.status, 401) << answer.raw;
  EXPECT_EQ(answer.body, R"({"error":"unauthorized"})");
  EXPECT_EQ(http_exchange(server.port(), mcp_post(kListTools, "  legacy-tok  ")).status, 401);
  const auto rows = audit_rows(sb);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const AuditRow& r) {
                            return r.entry.event == "auth_failure" && r.entry.outcome == "bad_credential";
                          }),
            2);

  ServeProcess wide(sb, {"--bind", "0.0.0.0:0", "--allow-lan", "--behind-tls-proxy"}, {{"QUILLHART_MCP_TOKEN", "t"}});
  EXPECT_NE(wide.err().find("quillhart mcp serve on http://0.0.0.0:"), std::string::npos) << wide.err();
  EXPECT_NE(wide.err().find("(loopback_only=false, workers=16)"), std::string::npos) << wide.err();
}

TEST(McpHttpStartup, ApiKeyAloneStartsAndListsTools) {
  Sandbox sb;
  const std::string key = create_api_key(sb, {"--tenant", "local", "--kind", "operator", "--scope", "read,execute"});
  ServeProcess server(sb, {});
  // An ordinary client.
  RunOptions curl;
  curl.program = "/usr/bin/curl";
  curl.args = {"-sS", "-H", "Authorization: Bearer " + key, "-H", "Content-Type: application/json", "--data",
               kListTools, server.url("/mcp")};
  const auto r = sb.run(curl);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json answer = Json::parse(r.out);
  ASSERT_TRUE(answer["result"]["tools"].is_array()) << r.out;
  for (const auto& tool : answer["result"]["tools"]) {
    // Desktop tools are withheld without --expose-desktop.
    EXPECT_NE(tool["name"], "list_chats");
  }
  EXPECT_TRUE(server.wait_err("method=POST path=/mcp status=200 tenant=local actor=key:" + key.substr(7, 12)));
}

// A server with the legacy token and an operator key, for the request table.
class McpHttpRequests : public ::testing::Test {
 protected:
  McpHttpRequests()
      : key_(create_api_key(sb_, {"--tenant", "local", "--kind", "operator", "--scope", "read,execute"})),
        server_(sb_, {"--max-body-bytes", "4096", "--requests-per-minute", "100000"}, {{"QUILLHART_MCP_TOKEN", "tok"}}) {}

  HttpAnswer send(const std::string& request) {
    auto answer = http_exchange(server_.port(), request);
    expect_fixed_headers(answer);
    return answer;
  }

  Sandbox sb_;
  std::string key_;
  ServeProcess server_;
};

std::string error_body(const std::string& message) { return Json{{"error", message}}.dump(); }

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(McpHttpRequests, AnswerTable) {
  const std::string post_head = "POST /mcp HTTP/1.1\r\nAuthorization: Bearer tok\r\nContent-Type: application/json\r\n";
  const auto with_length = [&](const std::string& length, const std::string& body) {
    return post_head + "Content-Length: " + length + "\r\n\r\n" + body;
  };
  const auto post = [&](const std::string& body) { return with_length(std::to_string(body.size()), body); };
  const std::string invalid_json = R"({"error":{"code":-32700,"message":"invalid JSON"},"id":null,"jsonrpc":"2.0"})";
  std::string headers64;
  for (int i = 0; i < 63; ++i) headers64 += "X-H" + std::to_string(i) + ": v\r\n";
  const std::string head_pad = "GET /healthz HTTP/1.1\r\nX-Pad: ";
  const auto head_of = [&](size_t size) {
    return head_pad + std::string(size - head_pad.size(), 'a') + "\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;  // empty: not compared
  };
  const std::vector<Case> cases = {
      {"healthz", "GET /healthz HTTP/1.1\r\n\r\n", 200, R"({"status":"ok"})"},
      {"version", "GET /version HTTP/1.0\r\n\r\n", 200, R"({"name":"quillhart","version":"0.8.0"})"},
      {"readyz", "GET /readyz HTTP/1.1\r\n\r\n", 200, R"({"status":"ready"})"},
      {"head of 16384 bytes", head_of(16384), 200, R"({"status":"ok"})"},
      {"head of 16385 bytes", head_of(16385), 431, error_body("request headers too large")},
      {"64 headers", "GET /healthz HTTP/1.1\r\n" + headers64 + "X-Last: v\r\n\r\n", 200, ""},
      {"65 headers", "GET /healthz HTTP/1.1\r\n" + headers64 + "X-A: v\r\nX-B: v\r\n\r\n", 431, ""},
      {"not UTF-8", "GET /healthz HTTP/1.1\r\nX-A: \xff\r\n\r\n", 400, error_body("head is not UTF-8")},
      {"two spaces", "GET  /healthz HTTP/1.1\r\n\r\n", 400, error_body("bad request line")},
      {"lower-case method", "get /healthz HTTP/1.1\r\n\r\n", 400, error_body("bad request line")},
      {"no slash", "GET healthz HTTP/1.1\r\n\r\n", 400, error_body("bad request line")},
      {"HTTP/2", "GET /healthz HTTP/2\r\n\r\n", 400, error_body("bad request line")},
      {"folded", "GET /healthz HTTP/1.1\r\nX-A: v\r\n  more\r\n\r\n", 400,
       error_body("folded header lines are not accepted")},
      {"no colon", "GET /healthz HTTP/1.1\r\nX-A v\r\n\r\n", 400, error_body("header without a colon")},
      {"bad name", "GET /healthz HTTP/1.1\r\nX A: v\r\n\r\n", 400, error_body("bad header name")},
      {"bare LF is no line end", "GET /healthz HTTP/1.1\nX-A: v\r\n\r\n", 400, error_body("bad request line")},
      {"unknown target", "GET /nope HTTP/1.1\r\n\r\n", 404, error_body("not found")},
      {"query after /mcp", "POST /mcp?x=1 HTTP/1.1\r\n\r\n", 404, error_body("not found")},
      {"trailing slash", "POST /mcp/ HTTP/1.1\r\n\r\n", 404, error_body("not found")},
      {"GET /mcp", "GET /mcp HTTP/1.1\r\n\r\n", 405, error_body("use POST /mcp")},
      {"OPTIONS without Origin", "OPTIONS /mcp HTTP/1.1\r\n\r\n", 405, error_body("use POST /mcp")},
      {"unknown method", "BREW /mcp HTTP/1.1\r\n\r\n", 405, error_body("use POST /mcp")},
      {"Transfer-Encoding", post_head + "Transfer-Encoding: chunked\r\n\r\n", 400,
       error_body("Transfer-Encoding is not supported; send Content-Length")},
      {"no length", post_head + "\r\n", 411, error_body("Content-Length required")},
      // An object that is no request is answered as a notification.
      {"+10", with_length("+10", R"({"a":1234})"), 202, R"({"ok":true})"},
      {"two equal lengths", post_head + "Content-Length: 10\r\nContent-Length: 10\r\n\r\n{\"a\":1234}", 202, ""},
      {"10 and 010", post_head + "Content-Length: 10\r\nContent-Length: 010\r\n\r\n{\"a\":1234}", 400,
       error_body("conflicting Content-Length headers")},
      {"-1", with_length("-1", ""), 400, error_body("bad Content-Length")},
      {"+ alone", with_length("+", ""), 400, error_body("bad Content-Length")},
      {"beyond 64 bits", with_length("18446744073709551616", ""), 400, error_body("bad Content-Length")},
      {"empty body", with_length("0", ""), 400, error_body("empty body")},
      {"4097", with_length("4097", ""), 413, R"({"error":"request body too large","max_bytes":4096})"},
      {"text/json",
       "POST /mcp HTTP/1.1\r\nAuthorization: Bearer tok\r\nContent-Type: text/json\r\nContent-Length: 2\r\n\r\n{}",
       415, error_body("Content-Type must be application/json")},
      {"APPLICATION/JSON; charset",
       "POST /mcp HTTP/1.1\r\nAuthorization: Bearer tok\r\nContent-Type: APPLICATION/JSON; charset=utf-8\r\n"
       "Content-Length: 2\r\n\r\n{}",
       202, R"({"ok":true})"},
      {"two Authorization headers", post_head + "Authorization: Bearer tok\r\nContent-Length: 2\r\n\r\n{}", 400,
       error_body("send one Authorization header")},
      {"extra bytes with the head", with_length("2", "{}  "), 400, error_body("body does not match Content-Length")},
      {"not JSON", post("{x}"), 400, invalid_json},
      {"value then more", post("{} {}"), 400, invalid_json},
      // The strict reader's rules: a key given twice, an integer beyond 64 bits.
      {"duplicate key", post(R"({"a":1,"a":2})"), 400, invalid_json},
      {"integer beyond 64 bits", post(R"({"a":18446744073709551616})"), 400, invalid_json},
      {"nesting 127", post(nested(127)), 400, error_body("batches are not supported; send one message")},
      {"nesting 128", post(nested(128)), 400, invalid_json},
      {"batch", post("[]"), 400, error_body("batches are not supported; send one message")},
      {"notification", post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), 202, R"({"ok":true})"},
      {"request", post(R"({"jsonrpc":"2.0","id":7,"method":"ping"})"), 200, R"({"id":7,"jsonrpc":"2.0","result":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = send(c.request);
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
  }
  const auto not_allowed = send("GET /mcp HTTP/1.1\r\n\r\n");
  EXPECT_EQ(not_allowed.header("Allow"), "POST, OPTIONS");
  // The access line of a head refused before it was parsed.
  EXPECT_TRUE(server_.wait_err("client=127.0.0.1 method=- path=- status=431"));
}

TEST_F(McpHttpRequests, ListsToolsWithKeyAndEchoesRequestIds) {
  const auto answer = send(mcp_post(kListTools, key_, {"X-Request-Id: abc.DEF_1-2"}));
  ASSERT_EQ(answer.status, 200) << answer.raw;
  EXPECT_EQ(answer.header("X-Request-Id"), "abc.DEF_1-2");
  EXPECT_TRUE(Json::parse(answer.body)["result"]["tools"].is_array());
  for (const std::string& bad : {std::string(65, 'a'), std::string("a b"), std::string("a/b")}) {
    const auto replaced = send("GET /healthz HTTP/1.1\r\nX-Request-Id: " + bad + "\r\n\r\n");
    const auto id = replaced.header("X-Request-Id").value_or("");
    EXPECT_EQ(id.size(), 20u) << id;
    EXPECT_EQ(id.rfind("req-", 0), 0u) << id;
  }
  // A body that comes after the head, in pieces.
  UniqueFd fd = http_connect(server_.port());
  const std::string request = mcp_post(kListTools, key_);
  const size_t split = request.find("\r\n\r\n") + 4;
  ASSERT_TRUE(socket_send_all(fd.get(), request.substr(0, split)).ok());
  ASSERT_TRUE(socket_send_all(fd.get(), request.substr(split, 5)).ok());
  ASSERT_TRUE(socket_send_all(fd.get(), request.substr(split + 5)).ok());
  EXPECT_EQ(http_read_answer(fd.get()).status, 200);
}

TEST_F(McpHttpRequests, ClosedConnections) {
  {
    // Nothing sent: no answer and no access line.
    UniqueFd fd = http_connect(server_.port());
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(http_read_answer(fd.get()).raw, "");
  }
  {
    UniqueFd fd = http_connect(server_.port());
    ASSERT_TRUE(socket_send_all(fd.get(), "GET /healthz HTTP/1.1\r\n").ok());
    ::shutdown(fd.get(), SHUT_WR);
    const auto answer = http_read_answer(fd.get());
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, error_body("connection closed mid-request"));
  }
  {
    // The body cut short by a half close.
    UniqueFd fd = http_connect(server_.port());
    const std::string request = mcp_post(kListTools, "tok");
    ASSERT_TRUE(socket_send_all(fd.get(), request.substr(0, request.size() - 3)).ok());
    ::shutdown(fd.get(), SHUT_WR);
    const auto answer = http_read_answer(fd.get());
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, error_body("body does not match Content-Length"));
  }
  // Each connection was closed by the server, so each is done with: two
  // access lines, none for the connection that sent nothing.
  EXPECT_TRUE(server_.wait_err("status=400", 2));
  EXPECT_FALSE(server_.wait_err("status=400", 3, std::chrono::milliseconds(0))) << server_.err();
}

TEST(McpHttpAuth, RefusalsAreOneAnswerAndAuditedByReason) {
  Sandbox sb;
  ASSERT_EQ(sb.run({"admin", "tenant", "create", "acme"}).exit_code, 0);
  ASSERT_EQ(sb.run({"admin", "tenant", "create", "gone"}).exit_code, 0);
  const std::string good = create_api_key(sb, {"--tenant", "acme", "--scope", "jobs:read"});
  const std::string revoked = create_api_key(sb, {"--tenant", "acme", "--scope", "jobs:read"});
  const std::string disabled = create_api_key(sb, {"--tenant", "gone", "--scope", "jobs:read"});
  ASSERT_EQ(sb.run({"admin", "key", "revoke", revoked.substr(7, 12)}).exit_code, 0);
  ASSERT_EQ(sb.run({"admin", "tenant", "disable", "gone"}).exit_code, 0);
  ServeProcess server(sb, {"--auth-failures-per-minute", "1000"});

  std::string upper = good;
  upper[30] = 'A';
  std::string wrong_secret = good;
  wrong_secret[83] = wrong_secret[83] == '0' ? '1' : '0';
  std::string wrong_kind = good;
  wrong_kind.replace(4, 2, "mc");
  std::string unknown = good;
  unknown[7] = unknown[7] == '0' ? '1' : '0';
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string outcome;
    std::optional<std::string> key_id;
  };
  const std::string id = good.substr(7, 12);
  const std::vector<Case> cases = {
      {"no header", {}, "missing_credential", std::nullopt},
      {"Basic", {"Authorization: Basic dXNlcjpwYXNz"}, "missing_credential", std::nullopt},
      {"Bearer alone", {"Authorization: Bearer"}, "missing_credential", std::nullopt},
      {"Bearer and space", {"Authorization: Bearer "}, "missing_credential", std::nullopt},
      {"two words", {"Authorization: Bearer " + good + " more"}, "missing_credential", std::nullopt},
      {"upper-case hex", {"Authorization: Bearer " + upper}, "bad_credential", std::nullopt},
      {"legacy token unset", {"Authorization: Bearer tok"}, "bad_credential", std::nullopt},
      {"wrong secret", {"Authorization: Bearer " + wrong_secret}, "bad_secret", id},
      {"wrong kind code", {"Authorization: Bearer " + wrong_kind}, "bad_secret", id},
      {"unknown id", {"Authorization: Bearer " + unknown}, "unknown_key", unknown.substr(7, 12)},
      {"revoked", {"Authorization: Bearer " + revoked}, "revoked", revoked.substr(7, 12)},
      {"tenant disabled", {"Authorization: Bearer " + disabled}, "tenant_disabled", disabled.substr(7, 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = "POST /mcp HTTP/1.1\r\nContent-Type: application/json\r\nX-Request-Id: case-" +
                          std::to_string(&c - cases.data()) + "\r\n";
    for (const auto& h : c.headers) request += h + "\r\n";
    request += "Content-Length: " + std::to_string(kListTools.size()) + "\r\n\r\n" + kListTools;
    const auto answer = http_exchange(server.port(), request);
    expect_fixed_headers(answer);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, R"({"error":"unauthorized"})");
    EXPECT_EQ(answer.header("WWW-Authenticate"), "Bearer realm=\"quillhart\"");
  }
  const auto two = http_exchange(server.port(), mcp_post(kListTools, good, {"Authorization: Bearer " + good}));
  EXPECT_EQ(two.status, 400);
  // Upper-case scheme is accepted.
  const auto ok = http_exchange(server.port(), mcp_post(kListTools, std::nullopt, {"Authorization: BEARER " + good}));
  EXPECT_EQ(ok.status, 200) << ok.raw;

  const auto rows = audit_rows(sb);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request_id = "case-" + std::to_string(&c - cases.data());
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const AuditRow& r) { return r.entry.request_id == request_id; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->entry.actor, "anonymous");
    EXPECT_EQ(row->entry.event, "auth_failure");
    EXPECT_EQ(row->entry.outcome, c.outcome);
    EXPECT_EQ(row->entry.key_id, c.key_id);
    EXPECT_EQ(row->entry.tenant_id, std::nullopt);
  }
}

TEST(McpHttpLimits, RatesLockoutForwardedForAndCors) {
  Sandbox sb;
  ServeProcess server(sb,
                      {"--requests-per-minute", "3", "--auth-failures-per-minute", "2", "--trusted-proxy",
                       "127.0.0.0/8", "--cors-origin", "http://app.test:3000"},
                      {{"QUILLHART_MCP_TOKEN", "tok"}});
  // Keyed by the forwarded address: each test block uses its own client.
  const auto from = [](const std::string& client) { return "X-Forwarded-For: " + client + ", 127.0.0.9"; };

  // Two refused credentials lock the address out before its credential is
  // looked at; another address is not affected.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(http_exchange(server.port(), mcp_post(kListTools, "wrong", {from("203.0.113.1")})).status, 401);
  }
  const auto locked = http_exchange(server.port(), mcp_post(kListTools, "tok", {from("203.0.113.1")}));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, R"({"error":"too many failed authentications"})");
  const int retry = std::stoi(locked.header("Retry-After").value_or("0"));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 30);
  EXPECT_EQ(http_exchange(server.port(), mcp_post(kListTools, "tok", {from("203.0.113.2")})).status, 200);
  EXPECT_TRUE(server.wait_err("client=203.0.113.1 method=POST path=/mcp status=429"));

  // One state-changing tool call a minute (3 / 4, at least 1), while the
  // caller's own allowance (3) still has room; reading tools are not counted.
  const std::string cancel =
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"cancel_job","arguments":{"job_id":"j1"}}})";
  EXPECT_EQ(http_exchange(server.port(), mcp_post(cancel, "tok", {from("203.0.113.3")})).status, 200);
  const auto writes = http_exchange(server.port(), mcp_post(cancel, "tok", {from("203.0.113.3")}));
  EXPECT_EQ(writes.status, 429);
  EXPECT_EQ(writes.body, R"({"error":"rate limited"})");
  EXPECT_EQ(writes.header("Retry-After"), "60");

  // Six requests per address a minute (2 x 3); the seventh is refused, with
  // the CORS headers of its allowed origin. Probes count too.
  const std::string origin = "Origin: http://app.test:3000";
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(http_exchange(server.port(), "GET /healthz HTTP/1.1\r\n" + from("198.51.100.7") + "\r\n\r\n").status,
              200);
  }
  const auto limited = http_exchange(server.port(), "GET /healthz HTTP/1.1\r\n" + from("198.51.100.7") + "\r\n" +
                                                        origin + "\r\n\r\n");
  expect_fixed_headers(limited);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"error":"rate limited"})");
  EXPECT_EQ(limited.header("Retry-After"), "10");
  EXPECT_EQ(limited.header("Access-Control-Allow-Origin"), "http://app.test:3000");
  EXPECT_EQ(limited.header("Vary"), "Origin");

  // Preflight, exact.
  const auto preflight =
      http_exchange(server.port(), "OPTIONS /mcp HTTP/1.1\r\n" + from("198.51.100.8") + "\r\n" + origin + "\r\n\r\n");
  expect_fixed_headers(preflight);
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.header("Content-Length"), "0");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "POST, OPTIONS");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"),
            "Authorization, Content-Type, Mcp-Protocol-Version, Mcp-Session-Id, X-Request-Id");
  EXPECT_EQ(preflight.header("Access-Control-Max-Age"), "600");
  // An origin that differs by a slash or by case is refused, even with a
  // good credential.
  for (const std::string bad : {"http://app.test:3000/", "http://APP.test:3000", "null"}) {
    const auto refused = http_exchange(server.port(), mcp_post(kListTools, "tok", {from("198.51.100.9"), "Origin: " + bad}));
    EXPECT_EQ(refused.status, 403) << bad;
    EXPECT_EQ(refused.body, R"({"error":"origin not allowed"})");
    EXPECT_FALSE(refused.header("Access-Control-Allow-Origin").has_value());
  }
}

TEST(McpHttpLimits, ForwardedForOnlyFromTrustedProxies) {
  Sandbox sb;
  ServeProcess server(sb, {"--trusted-proxy", "10.0.0.0/8"}, {{"QUILLHART_MCP_TOKEN", "tok"}});
  // The peer (127.0.0.1) is no trusted proxy: its header changes nothing.
  EXPECT_EQ(http_exchange(server.port(), "GET /healthz HTTP/1.1\r\nX-Forwarded-For: 203.0.113.7\r\n\r\n").status, 200);
  EXPECT_TRUE(server.wait_err("client=127.0.0.1 method=GET path=/healthz status=200"));
  EXPECT_EQ(server.err().find("203.0.113.7"), std::string::npos);
}

TEST(McpHttpTenants, DesktopHiddenAndToolCallsAudited) {
  Sandbox sb;
  ASSERT_EQ(sb.run({"admin", "tenant", "create", "acme"}).exit_code, 0);
  const std::string key = create_api_key(sb, {"--tenant", "acme", "--scope", "jobs:read"});
  ServeProcess server(sb, {"--expose-desktop"});
  const auto listed = http_exchange(server.port(), mcp_post(kListTools, key));
  ASSERT_EQ(listed.status, 200) << listed.raw;
  const Json tools = Json::parse(listed.body)["result"]["tools"];
  for (const auto& tool : tools) EXPECT_NE(tool["name"], "list_chats");

  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_chats","arguments":{}}})";
  const auto refused = http_exchange(server.port(), mcp_post(call, key, {"X-Request-Id: call-1"}));
  ASSERT_EQ(refused.status, 200) << refused.raw;
  const Json answer = Json::parse(refused.body);
  EXPECT_TRUE(answer.contains("error") || answer["result"]["isError"] == true) << refused.body;

  // A tool name holding a line feed and an escape cannot forge a log line.
  const std::string forged =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"x\nquillhart mcp http: request_id=forged\u001b[2J"}})";
  EXPECT_EQ(http_exchange(server.port(), mcp_post(forged, key, {"X-Request-Id: call-2"})).status, 200);
  EXPECT_TRUE(server.wait_err("request_id=call-2"));
  const std::string err = server.err();
  EXPECT_EQ(err.find("\nquillhart mcp http: request_id=forged"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
  EXPECT_NE(err.find("tool=x?quillhart?mcp?http:?request_id=forged?[2J"), std::string::npos) << err;

  const auto rows = audit_rows(sb);
  const auto row = std::find_if(rows.begin(), rows.end(),
                                [](const AuditRow& r) { return r.entry.request_id == std::optional<std::string>("call-1"); });
  ASSERT_NE(row, rows.end());
  EXPECT_EQ(row->entry.actor, "key:" + key.substr(7, 12));
  EXPECT_EQ(row->entry.event, "tool_call");
  EXPECT_EQ(row->entry.tenant_id, "acme");
  EXPECT_EQ(row->entry.key_id, key.substr(7, 12));
  EXPECT_EQ(row->entry.target, "list_chats");
  EXPECT_NE(row->entry.outcome, "ok");
}

// The wait channels of the server's worker threads. A worker on a socket
// waits in the kernel's socket code, an idle one on the queue's futex, and a
// running one has none ("0").
std::vector<std::string> worker_waits(pid_t pid) {
  std::vector<std::string> waits;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string comm;
    std::string wchan;
    std::ifstream(task.path() / "comm") >> comm;
    std::ifstream(task.path() / "wchan") >> wchan;
    if (comm.rfind("mcp-http-", 0) == 0) waits.push_back(wchan);
  }
  return waits;
}

// Workers asleep on a connection: the test's sign that connections were
// taken. A worker just started and not yet at the queue is running, and is
// not counted; so is one woken for a moment (by a signal, or by SIGCONT)
// while it holds its connection. Tests therefore wait for the count
// (wait_busy_workers) and never take it from a single look.
size_t busy_workers(pid_t pid) {
  const auto waits = worker_waits(pid);
  return std::count_if(waits.begin(), waits.end(), [](const std::string& w) {
    return !w.empty() && w != "0" && w.rfind("futex", 0) != 0;
  });
}

// Every worker waits on the queue, so the queue is empty.
bool all_workers_idle(pid_t pid, size_t workers) {
  const auto waits = worker_waits(pid);
  return waits.size() == workers &&
         std::all_of(waits.begin(), waits.end(), [](const std::string& w) { return w.rfind("futex", 0) == 0; });
}

bool wait_busy_workers(pid_t pid, size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (busy_workers(pid) >= count) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(McpHttpOverload, OneWorkerQueuesFourAndRefusesTheSixth) {
  Sandbox sb;
  ServeProcess server(sb, {"--workers", "1"}, {{"QUILLHART_MCP_TOKEN", "tok"}});
  EXPECT_NE(server.err().find("workers=1)"), std::string::npos);
  // The first connection holds the only worker in its head read.
  UniqueFd slow = http_connect(server.port());
  ASSERT_TRUE(socket_send_all(slow.get(), "GET /healthz HTTP/1.1\r\n").ok());
  ASSERT_TRUE(wait_busy_workers(server.pid(), 1));
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 4; ++i) queued.push_back(http_connect(server.port()));
  const auto start = std::chrono::steady_clock::now();
  UniqueFd sixth = http_connect(server.port());
  const auto busy = http_read_answer(sixth.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  expect_fixed_headers(busy);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"error":"server busy"})");
  EXPECT_EQ(busy.header("Retry-After"), "1");
  // The held request completes, and the queue is served after it, in order.
  for (auto& fd : queued) ASSERT_TRUE(socket_send_all(fd.get(), "GET /version HTTP/1.1\r\n\r\n").ok());
  ASSERT_TRUE(socket_send_all(slow.get(), "\r\n").ok());
  EXPECT_EQ(http_read_answer(slow.get()).status, 200);
  for (auto& fd : queued) EXPECT_EQ(http_read_answer(fd.get()).status, 200);
  EXPECT_EQ(http_exchange(server.port(), "GET /healthz HTTP/1.1\r\n\r\n").status, 200);
}

TEST(McpHttpOverload, SilentSocketsFillWorkersAndQueueThenServeAgain) {
  Sandbox sb;
  ServeProcess server(sb, {}, {{"QUILLHART_MCP_TOKEN", "tok"}});
  // 16 workers, each taken by a silent connection, then a queue of 64.
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(http_connect(server.port()));
  ASSERT_TRUE(wait_busy_workers(server.pid(), 16));
  for (int i = 0; i < 64; ++i) silent.push_back(http_connect(server.port()));
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto busy = http_exchange(server.port(), "GET /healthz HTTP/1.1\r\n\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(busy.status, 503) << busy.raw;
  }
  // Closed connections free their workers without an answer; the queue
  // drains and the server answers again.
  silent.clear();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  HttpAnswer again;
  while (std::chrono::steady_clock::now() < until) {
    if (all_workers_idle(server.pid(), 16)) {
      again = http_exchange(server.port(), "GET /healthz HTTP/1.1\r\n\r\n");
      break;
    }
    std::this_thread::yield();
  }
  EXPECT_EQ(again.status, 200) << again.raw;
}

// Whether a connection to the port is refused: nobody listens there.
bool connection_refused(uint16_t port) {
  SocketAddress address = parse_socket_address("127.0.0.1:0").value();
  address.port = port;
  auto fd = tcp_connect_within(address, std::chrono::seconds(5));
  return !fd.ok() && fd.error().os_error() == ECONNREFUSED;
}

bool wait_connection_refused(uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (connection_refused(port)) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(McpHttpStop, EachTerminationSignalEndsAnIdleServerWithStatusZero) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Sandbox sb;
    ServeProcess server(sb, {}, {{"QUILLHART_MCP_TOKEN", "tok"}});
    EXPECT_EQ(http_exchange(server.port(), "GET /healthz HTTP/1.1\r\n\r\n").status, 200);
    server.signal(sig);
    const auto status = server.wait_exit();
    ASSERT_TRUE(status.has_value()) << "the server did not end: " << server.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "; " << server.err();
    EXPECT_TRUE(connection_refused(server.port()));
  }
}

// A stop takes nothing new, but the worker finishes the request it holds and
// then serves every connection still queued before the process ends.
TEST(McpHttpStop, TheHeldAndTheQueuedRequestsAreAnsweredBeforeTheServerEnds) {
  Sandbox sb;
  ServeProcess server(sb, {"--workers", "1"}, {{"QUILLHART_MCP_TOKEN", "tok"}});
  UniqueFd held = http_connect(server.port());
  ASSERT_TRUE(socket_send_all(held.get(), "GET /healthz HTTP/1.1\r\n").ok());
  ASSERT_TRUE(wait_busy_workers(server.pid(), 1));
  // Accepted into the queue, or still in the listener's backlog when the
  // stop comes: answered either way.
  std::vector<UniqueFd> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(http_connect(server.port()));
    ASSERT_TRUE(socket_send_all(waiting.back().get(), "GET /version HTTP/1.1\r\n\r\n").ok());
  }

  server.signal(SIGTERM);
  ASSERT_TRUE(wait_connection_refused(server.port())) << server.err();
  // Still running: its one worker holds the request. Waited for, not looked
  // at once: a worker found between two reads of its socket is running.
  EXPECT_TRUE(wait_busy_workers(server.pid(), 1)) << server.err();
  ASSERT_TRUE(socket_send_all(held.get(), "\r\n").ok());
  EXPECT_EQ(http_read_answer(held.get()).status, 200);
  for (auto& fd : waiting) {
    const auto answer = http_read_answer(fd.get());
    EXPECT_EQ(answer.status, 200) << answer.raw;
    EXPECT_EQ(answer.body, R"({"name":"quillhart","version":"0.8.0"})");
  }
  const auto status = server.wait_exit();
  ASSERT_TRUE(status.has_value()) << "the server did not end: " << server.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "; " << server.err();
  EXPECT_NE(server.err().find("path=/healthz status=200"), std::string::npos) << server.err();
  EXPECT_TRUE(server.wait_err("path=/version status=200", 3, std::chrono::milliseconds(0))) << server.err();
}

// A POST to the one worker whose body lacks its last byte: the worker holds
// it, within the body's 30-second deadline, until `release_worker`.
UniqueFd hold_the_worker(const ServeProcess& server) {
  UniqueFd held = http_connect(server.port());
  const std::string request = mcp_post(kListTools, "tok");
  EXPECT_TRUE(socket_send_all(held.get(), request.substr(0, request.size() - 1)).ok());
  EXPECT_TRUE(wait_busy_workers(server.pid(), 1));
  return held;
}

void release_worker(int held) {
  ASSERT_TRUE(socket_send_all(held, kListTools.substr(kListTools.size() - 1)).ok());
  EXPECT_EQ(http_read_answer(held).status, 200);
}

// Clients that connected just before the stop are still in the listener's
// backlog: they are taken before it closes, into the queue while it has room
// and answered 503 after that.
TEST(McpHttpStop, ConnectionsInTheBacklogWhenTheStopComesAreAnswered) {
  Sandbox sb;
  ServeProcess server(sb, {"--workers", "1"}, {{"QUILLHART_MCP_TOKEN", "tok"}});
  UniqueFd held = hold_the_worker(server);
  // While the server is stopped the kernel completes these connections and
  // keeps them in the backlog, and the termination signal waits for it.
  server.signal(SIGSTOP);
  ASSERT_TRUE(wait_until([&] { return all_threads_stopped(server.pid()); }, std::chrono::seconds(30)));
  std::vector<UniqueFd> pending;
  for (int i = 0; i < 6; ++i) {
    pending.push_back(http_connect(server.port()));
    ASSERT_TRUE(socket_send_all(pending.back().get(), "GET /version HTTP/1.1\r\n\r\n").ok());
  }
  server.signal(SIGTERM);
  server.signal(SIGCONT);
  ASSERT_TRUE(wait_connection_refused(server.port())) << server.err();
  // The worker still holds its request; woken by SIGCONT it runs a moment
  // before it sleeps on the socket again.
  EXPECT_TRUE(wait_busy_workers(server.pid(), 1)) << server.err();
  release_worker(held.get());
  // The queue holds four; the other two were told the server is busy.
  std::map<int, size_t> statuses;
  for (auto& fd : pending) ++statuses[http_read_answer(fd.get()).status];
  EXPECT_EQ(statuses[200], 4u);
  EXPECT_EQ(statuses[503], 2u);
  const auto status = server.wait_exit();
  ASSERT_TRUE(status.has_value()) << "the server did not end: " << server.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "; " << server.err();
}

// A thousand clients at once, each on its own non-blocking socket: connect,
// send a probe, read the status line. The connection's state and what it
// got back.
struct StressClient {
  UniqueFd fd;
  bool sent = false;
  std::string got;
  bool done = false;
};

std::string stress_status(const StressClient& c) {
  if (!c.done) return "no answer";
  const auto space = c.got.find(' ');
  return space == std::string::npos ? "closed" : c.got.substr(space + 1, 3);
}

TEST(McpHttpStress, AThousandConnectionsAtOnceEachGetAnAnswerAndTheServerServesAfter) {
  constexpr size_t kClients = 1000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < kClients + 200) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kClients + 200);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ASSERT_GE(files.rlim_cur, kClients + 200) << "this test needs descriptors for a thousand connections";
  Sandbox sb;
  // The per-address limits raised: every client here is 127.0.0.1, and this
  // is about load, not about limiting one address.
  ServeProcess server(sb, {"--requests-per-minute", "4000000000", "--auth-failures-per-minute", "4000000000"},
                      {{"QUILLHART_MCP_TOKEN", "tok"}});
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<StressClient> clients(kClients);
  for (auto& c : clients) {
    c.fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_GE(c.fd.get(), 0);
    const int r = ::connect(c.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  static const std::string kProbe = "GET /healthz HTTP/1.1\r\n\r\n";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  size_t open = kClients;
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> polled;
    std::vector<StressClient*> owners;
    for (auto& c : clients) {
      if (c.done) continue;
      polled.push_back({c.fd.get(), static_cast<short>(c.sent ? POLLIN : POLLOUT), 0});
      owners.push_back(&c);
    }
    if (::poll(polled.data(), polled.size(), 100) < 0) continue;
    for (size_t i = 0; i < polled.size(); ++i) {
      StressClient& c = *owners[i];
      if (polled[i].revents == 0) continue;
      if (!c.sent) {
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(c.fd.get(), SOL_SOCKET, SO_ERROR, &error, &len);
        // A refused or reset connection counts as closed; a short write of
        // this small probe does not happen on a fresh socket.
        if (error != 0 || ::send(c.fd.get(), kProbe.data(), kProbe.size(), MSG_NOSIGNAL) < 0) {
          c.done = true;
          --open;
          continue;
        }
        c.sent = true;
        continue;
      }
      char buf[512];
      const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (n > 0) c.got.append(buf, static_cast<size_t>(n));
      if (n <= 0 || c.got.find("\r\n") != std::string::npos) {
        c.done = true;
        --open;
      }
    }
  }
  std::map<std::string, size_t> counts;
  for (const auto& c : clients) ++counts[stress_status(c)];
  std::string summary;
  for (const auto& [status, n] : counts) summary += status + ": " + std::to_string(n) + "; ";
  EXPECT_EQ(counts["200"] + counts["503"], kClients) << summary;
  EXPECT_GT(counts["200"], 0u) << summary;
  clients.clear();
  EXPECT_EQ(http_exchange(server.port(), "GET /healthz HTTP/1.1\r\n\r\n").status, 200);
}

TEST(McpHttpSlowClient, OneByteASecondTimesOutWhileOthersAreServed) {
  Sandbox sb;
  ServeProcess server(sb, {}, {{"QUILLHART_MCP_TOKEN", "tok"}});
  UniqueFd slow = http_connect(server.port());
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  // Paced writes: the point is a client slower than the head deadline.
  std::thread writer([&] {
    const std::string head = "GET /healthz HTTP/1.1\r\nX-Slow: " + std::string(100, 'a');
    for (char c : head) {
      if (stop || !socket_send_all(slow.get(), std::string(1, c)).ok()) return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  EXPECT_EQ(http_exchange(server.port(), "GET /healthz HTTP/1.1\r\n\r\n").status, 200);
  const auto answer = http_read_answer(slow.get(), std::chrono::seconds(20));
  stop = true;
  writer.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer.status, 408);
  EXPECT_EQ(answer.body, R"({"error":"request timeout"})");
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_TRUE(server.wait_err("method=- path=- status=408"));
}

// With the worker held and the queue full, further connections are told the
// server is busy, each answer with its access line. They send nothing, so
// whichever connections got the answers did not lose them to a reset.
TEST(McpHttpOverload, EachBusyAnswerLeavesItsAccessLine) {
  Sandbox sb;
  ServeProcess server(sb, {"--workers", "1"}, {{"QUILLHART_MCP_TOKEN", "tok"}});
  UniqueFd held = hold_the_worker(server);
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 7; ++i) clients.push_back(http_connect(server.port()));
  // Four wait in the queue; the other three are answered and closed.
  std::vector<bool> answered(clients.size(), false);
  std::vector<HttpAnswer> busy;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (busy.size() < 3 && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> polled;
    for (const auto& fd : clients) polled.push_back({fd.get(), POLLIN, 0});
    ASSERT_GE(::poll(polled.data(), polled.size(), 100), 0);
    for (size_t i = 0; i < clients.size(); ++i) {
      if (answered[i] || polled[i].revents == 0) continue;
      answered[i] = true;
      busy.push_back(http_read_answer(clients[i].get()));
    }
  }
  ASSERT_EQ(busy.size(), 3u) << server.err();
  for (const auto& answer : busy) {
    EXPECT_EQ(answer.status, 503) << answer.raw;
    const auto id = answer.header("X-Request-Id");
    ASSERT_TRUE(id.has_value()) << answer.raw;
    EXPECT_TRUE(server.wait_err("request_id=" + *id +
                                " client=127.0.0.1 method=- path=- status=503 tenant=- actor=- tool=- ms="))
        << server.err();
  }
  EXPECT_FALSE(server.wait_err("status=503", 4, std::chrono::milliseconds(0))) << server.err();
  // The queued connections are served once the worker is free.
  for (size_t i = 0; i < clients.size(); ++i) {
    if (!answered[i]) {
      ASSERT_TRUE(socket_send_all(clients[i].get(), "GET /version HTTP/1.1\r\n\r\n").ok());
    }
  }
  release_worker(held.get());
  for (size_t i = 0; i < clients.size(); ++i) {
    if (!answered[i]) {
      EXPECT_EQ(http_read_answer(clients[i].get()).status, 200);
    }
  }
}

// The send and receive queues of the loopback TCP socket from local port
// `local` to remote port `remote` (/proc/net/tcp); nothing when there is no
// such socket.
std::optional<std::pair<size_t, size_t>> tcp_queues(uint16_t local, uint16_t remote) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  const auto port_of = [](const std::string& address) {
    return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
  };
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues;
    fields >> slot >> local_address >> remote_address >> state >> queues;
    if (port_of(local_address) != local || port_of(remote_address) != remote) continue;
    const size_t colon = queues.find(':');
    return std::pair<size_t, size_t>(std::stoul(queues.substr(0, colon), nullptr, 16),
                                     std::stoul(queues.substr(colon + 1), nullptr, 16));
  }
  return std::nullopt;
}

// Waits until the server has read everything sent on `client`: the server's
// end acknowledged it all and holds none of it unread.
bool wait_server_read_all(uint16_t server_port, int client) {
  const uint16_t client_port = socket_local_address(client).value().port;
  return wait_until(
      [&] {
        const auto sent = tcp_queues(client_port, server_port);
        const auto received = tcp_queues(server_port, client_port);
        return sent && received && sent->first == 0 && received->second == 0;
      },
      std::chrono::seconds(30));
}

// A head of the largest size whose last line feed comes after the server
// has read everything before it is answered as it is in one write.
TEST(McpHttpRequestHead, AHeadAtTheLimitIsAnsweredWhenItsLastByteComesLater) {
  Sandbox sb;
  ServeProcess server(sb, {}, {{"QUILLHART_MCP_TOKEN", "tok"}});
  const std::string line = "GET /healthz HTTP/1.1\r\nX-Pad: ";
  const std::string head = line + std::string(16384 - line.size(), 'a');
  UniqueFd fd = http_connect(server.port());
  ASSERT_TRUE(socket_send_all(fd.get(), head + "\r\n\r").ok());
  ASSERT_TRUE(wait_server_read_all(server.port(), fd.get()));
  ASSERT_TRUE(socket_send_all(fd.get(), "\n").ok());
  const auto answer = http_read_answer(fd.get());
  EXPECT_EQ(answer.status, 200) << answer.raw;
  EXPECT_EQ(answer.body, R"({"status":"ok"})");
}

// A server on IPv6 loopback: the access line names the peer ::1, the
// per-address limit counts it, and as a trusted proxy its forwarded client
// is another address.
TEST(McpHttpIpv6, ThePeersAddressIsLoggedAndLimited) {
  if (!tcp_server_listen(parse_socket_address("[::1]:0").value(), 1).ok()) {
    GTEST_SKIP() << "this machine cannot bind ::1";
  }
  Sandbox sb;
  ServeProcess server(sb, {"--bind", "[::1]:0", "--auth-failures-per-minute", "1", "--trusted-proxy", "::1"},
                      {{"QUILLHART_MCP_TOKEN", "tok"}});
  EXPECT_NE(server.err().find("quillhart mcp serve on http://[::1]:"), std::string::npos) << server.err();
  EXPECT_EQ(http_exchange(server.port(), mcp_post(kListTools, "wrong"), "[::1]").status, 401);
  EXPECT_TRUE(server.wait_err("client=::1 method=POST path=/mcp status=401")) << server.err();
  const auto locked = http_exchange(server.port(), mcp_post(kListTools, "tok"), "[::1]");
  EXPECT_EQ(locked.status, 429) << locked.raw;
  EXPECT_EQ(locked.body, R"({"error":"too many failed authentications"})");
  EXPECT_TRUE(server.wait_err("client=::1 method=POST path=/mcp status=429")) << server.err();
  const auto forwarded =
      http_exchange(server.port(), mcp_post(kListTools, "tok", {"X-Forwarded-For: 2001:db8::7"}), "[::1]");
  EXPECT_EQ(forwarded.status, 200) << forwarded.raw;
  EXPECT_TRUE(server.wait_err("client=2001:db8::7 method=POST path=/mcp status=200")) << server.err();
}

}  // namespace
}  // namespace qh::test
