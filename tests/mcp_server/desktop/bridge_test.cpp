// The desktop bridge and its control protocol on a real Unix socket: the
// hello and the call, the replies the application may give, frame limits,
// time limits, and when the local answers take over.

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/protocol/frame.h"
#include "mcp_server/desktop/bridge.h"
#include "mcp_server/desktop/control_protocol.h"
#include "mcp_server/tools/catalogue.h"
#include "support/desktop_standin.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tool_result_text.h"

namespace qh::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class DesktopBridgeTest : public ::testing::Test {
 protected:
  DesktopBridgeTest()
      : chats_env_("QUILLHART_CHATS_DIR", (tmp_ / "chats").string()),
        home_env_("QUILLHART_HOME", (tmp_ / "home").string()) {
    bridge_ = desktop_bridge_for(tmp_ / "home", std::nullopt);
    // Generous, so a busy machine never fails a test; the tests of the
    // limits themselves shorten them.
    bridge_.limits = DesktopBridgeLimits{20s, 20s, 20s};
    std::filesystem::create_directories(tmp_ / "home");
  }

  void start_app(DesktopStandin::Options options) {
    app_.emplace(bridge_.control_socket, bridge_.control_token, std::move(options));
  }
  void start_app(DesktopStandin::Answer answer) {
    DesktopStandin::Options options;
    options.answer = std::move(answer);
    start_app(std::move(options));
  }

  ToolResult forward(std::string_view tool, Json params = Json::object()) {
    // Sends the call with a default principal. The tool name must be one the catalogue knows,
    // because the looked-up tool is dereferenced directly.
    return bridge_.route_tool_call(McpPrincipal{}, *mcp_find_tool(tool), params);
  }

  TempDir tmp_;
  ScopedEnv chats_env_;
  // The task assistant's tools answer from this data home.
  ScopedEnv home_env_;
  DesktopBridge bridge_;
  std::optional<DesktopStandin> app_;
};

TEST_F(DesktopBridgeTest, NotRunningFallsBackForLocalToolsOnly) {
  // list_chats has a local answer marked desktop:false. send_prompt and approve_permission have
  // none and report that the app is not running.
  const std::string not_running = "not_running: Quillhart is not running. Open the desktop app and try again";
  // No token file.
  EXPECT_EQ(tool_result_text(forward("list_chats")), R"({"chats":[],"desktop":false})");
  EXPECT_EQ(tool_result_text(forward("send_prompt", {{"prompt", "x"}})), not_running);
  // A token, nobody listening.
  std::ofstream(bridge_.control_token) << "t";
  EXPECT_EQ(tool_result_text(forward("list_chats")), R"({"chats":[],"desktop":false})");
  EXPECT_EQ(tool_result_text(forward("approve_permission", {{"request_id", "r"}})), not_running);
  // forward_to_app skips the local answers and reports not_running when nobody is listening.
  EXPECT_EQ(tool_result_text(bridge_.forward_to_app(kRequestApproval, Json::object())), not_running);
}

TEST_F(DesktopBridgeTest, ForwardsTheCallWithTheTrimmedToken) {
  start_app(DesktopStandin::Options{});  // token file ends in a line feed
  EXPECT_EQ(tool_result_text(forward("list_chats", {{"limit", 5}})),
            R"({"method":"list_chats","params":{"limit":5}})");
  const auto lines = app_->received();
  ASSERT_EQ(lines.size(), 2u);
  // The hello carries the token without its line feed and protocol version 1, and the first call
  // gets id 1.
  EXPECT_EQ(lines[0], Json::parse(R"({"kind":"hello","token":"desktop-token","version":1})"));
  EXPECT_EQ(lines[1], Json::parse(R"({"kind":"call","id":1,"method":"list_chats","params":{"limit":5}})"));
}

TEST_F(DesktopBridgeTest, ReplyTable) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const Json&)> answer;
    const char* tool;
    std::string expected;
  };
  // Each answer plays the app's reply to the call. An empty expectation means only the "internal:
  // " prefix is checked.
  const std::vector<Case> cases = {
      {"wrong id", [](const Json&) { return DesktopStandin::result_line(2, 1); }, "list_chats",
       "internal: control reply did not match the call"},
      {"ok to a call", [](const Json&) { return std::string("{\"kind\":\"ok\"}\n"); }, "list_chats",
       "internal: control reply did not match the call"},
      {"error with null id", [](const Json&) { return DesktopStandin::error_line(nullptr, "conflict", "chat busy"); },
       "send_prompt", "conflict: chat busy"},
      {"not running for send_prompt",
       [](const Json& c) { return DesktopStandin::error_line(c["id"], "not_running", "app closing"); }, "send_prompt",
       "not_running: app closing"},
      {"not running for run_task falls back",
       [](const Json& c) { return DesktopStandin::error_line(c["id"], "not_running", "app closing"); }, "run_task",
       "invalid_params: task is required"},
      {"mid-line close", [](const Json&) { return std::string("{\"kind\":\"res"); }, "list_chats",
       "internal: unexpected end of file"},
      {"closed without a byte", [](const Json&) { return std::string(); }, "list_chats",
       "internal: Quillhart closed the control socket"},
      {"silence", [](const Json&) { return std::nullopt; }, "list_chats", "timeout: list_chats timed out"},
      {"garbage", [](const Json&) { return std::string("hello\n"); }, "list_chats", ""},
  };
  for (const auto& c : cases) {
    // Only the silence case shortens the call limit, so it times out after 300 ms; every other
    // case needs the 20 s limit restored.
    bridge_.limits.call = std::string_view(c.name) == "silence" ? 300ms : 20s;
    start_app(c.answer);
    // Every call sends only a prompt. That is why run_task, answered locally after not_running,
    // fails for lack of a task.
    const std::string got = tool_result_text(forward(c.tool, {{"prompt", "p"}}));
    if (c.expected.empty()) {
      EXPECT_EQ(got.rfind("internal: ", 0), 0u) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST_F(DesktopBridgeTest, HelloReplies) {
  DesktopStandin::Options options;
  // A result arrives where the hello's answer is expected, so the bridge stops before sending any
  // call.
  options.hello_reply = R"({"kind":"result","id":1,"result":{}})";
  start_app(options);
  EXPECT_EQ(tool_result_text(forward("list_chats")), "internal: unexpected hello reply");
  EXPECT_EQ(app_->calls().size(), 0u);

  options = {};
  options.token = "other";
  start_app(options);
  std::ofstream(bridge_.control_token) << "stale";
  EXPECT_EQ(tool_result_text(forward("list_chats")), "unauthorized: bad token");

  options = {};
  options.hello_close = true;
  start_app(options);
  EXPECT_EQ(tool_result_text(forward("list_chats")), "internal: Quillhart closed the control socket");

  options = {};
  options.hello_stall = true;
  start_app(options);
  // Only the hello limit is shortened. The stalled hello ends in an internal error, and no call is
  // ever sent.
  bridge_.limits.hello = 300ms;
  const std::string stalled = tool_result_text(forward("list_chats"));
  EXPECT_EQ(stalled.rfind("internal: ", 0), 0u) << stalled;
  EXPECT_EQ(app_->calls().size(), 0u);
}

TEST_F(DesktopBridgeTest, FrameLimitsBothWays) {
  // The request's JSON text may be 1,048,575 bytes; one byte more is refused unsent.
  const size_t base = control_call_json(1, "list_chats", Json{{"p", ""}}).size();
  for (const size_t size : {size_t{1'048'575}, size_t{1'048'576}}) {
    start_app([](const Json& call) { return DesktopStandin::result_line(call["id"], {{"method", call["method"]}}); });
    const std::string got = tool_result_text(forward("list_chats", {{"p", std::string(size - base, 'x')}}));
    if (size == 1'048'575) {
      EXPECT_EQ(app_->calls().size(), 1u);
      EXPECT_EQ(got.rfind("{\"method\":\"list_chats\"", 0), 0u);
    } else {
      EXPECT_EQ(got, "internal: daemon frame exceeds 1048576 bytes");
      EXPECT_EQ(app_->calls().size(), 0u);
    }
  }
  // A reply line may be 1,048,576 bytes with its line feed.
  const size_t reply_base = DesktopStandin::result_line(1, "").size();
  for (const size_t size : {size_t{1'048'576}, size_t{1'048'577}}) {
    start_app([&](const Json&) { return DesktopStandin::result_line(1, std::string(size - reply_base, 'y')); });
    const std::string got = tool_result_text(forward("list_chats"));
    if (size == 1'048'576) {
      // The tool result is the JSON string of y's, which is the padding plus its two quotes: size
      // − reply_base + 2.
      EXPECT_EQ(got.size(), size - reply_base + 2) << got.substr(0, 40);
    } else {
      EXPECT_EQ(got, "internal: daemon frame exceeds 1048576 bytes");
    }
  }
}

TEST_F(DesktopBridgeTest, EngineToolsNeverTouchTheSocket) {
  start_app(DesktopStandin::Options{});
  ScopedEnv home("QUILLHART_HOME", (tmp_ / "home").string());
  EXPECT_EQ(tool_result_text(forward("get_job", {{"job_id", "job-aaaaaaaaaaaa"}})),
            "not_found: unknown job_id job-aaaaaaaaaaaa");
  EXPECT_TRUE(app_->received().empty());
}

TEST(ControlProtocol, ResponseParsing) {
  // Encodes a parsed reply as its kind's number and its id, or "-" when it has none: ok is 0,
  // result 1, error 2. A refusal becomes "internal?" followed by the error code's name.
  const auto parsed = [](std::string_view line) -> std::string {
    ControlReply reply = control_response_parse(line);
    if (auto* e = std::get_if<ControlError>(&reply)) return "internal? " + std::string(control_error_code_name(e->code));
    const auto& r = std::get<ControlResponse>(reply);
    return std::to_string(static_cast<int>(r.kind)) + (r.id ? ":" + std::to_string(*r.id) : std::string(":-"));
  };
  // Accepted: trailing white space, extra members, a result with id 3, and an error whose id is
  // missing or null. Refused: two objects on one line, a result without a non-negative id, an
  // unknown error code, an error without a message, a hello, a line without kind, and a
  // non-object.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"kind\":\"ok\"}   \n", "0:-"},
      {"{\"kind\":\"ok\",\"extra\":[1]}\n", "0:-"},
      {"{\"kind\":\"ok\"}{\"kind\":\"ok\"}\n", "internal? internal"},
      {R"({"kind":"result","id":3,"result":null})", "1:3"},
      {R"({"kind":"result","result":1})", "internal? internal"},
      {R"({"kind":"result","id":-1,"result":1})", "internal? internal"},
      {R"({"kind":"error","error":{"code":"busy","message":"m"}})", "2:-"},
      {R"({"kind":"error","id":null,"error":{"code":"busy","message":"m"}})", "2:-"},
      {R"({"kind":"error","id":4,"error":{"code":"nope","message":"m"}})", "internal? internal"},
      {R"({"kind":"error","id":4,"error":{"code":"busy"}})", "internal? internal"},
      {R"({"kind":"hello"})", "internal? internal"},
      {R"({"id":1})", "internal? internal"},
      {"[]", "internal? internal"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(parsed(line), expected) << line;
  // The hello builder writes the token as a JSON string, so the embedded quote is escaped as \".
  EXPECT_EQ(control_hello_json("t\"k"), R"({"kind":"hello","token":"t\"k","version":1})");
}

}  // namespace
}  // namespace qh::test
