// JSON-RPC dispatch and the read-only protocol methods: envelopes, the
// protocol-version hint, initialize's negotiation, server/discover, and
// which tools each caller sees.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/strict_reader.h"
#include "mcp_server/rpc/dispatch.h"
#include "mcp_server/rpc/tools_call.h"
#include "rpc_fixture.h"

namespace qh::test {
namespace {

using Json = nlohmann::json;

// Parses strictly and assumes success, since every message in these tests is valid JSON.
Json parse_message(std::string_view text) { return json_parse_strict(text).value(); }

// The dispatcher's optional answer is written out as text, or "none" when nothing is sent back.
// Comparing text pins key order as well as the values.
std::string answer_text(RpcSession& session, std::string_view message) {
  const auto answer = dispatch_rpc_method(session, parse_message(message));
  return answer ? mcp_json_text(*answer) : "none";
}

// Collects the "name" of each listed tool in order.
std::vector<std::string> listed_names(const Json& list) {
  std::vector<std::string> names;
  for (const auto& tool : list["tools"]) names.push_back(tool["name"].get<std::string>());
  return names;
}

class RpcDispatch : public RpcFixture {};

// Messages without a usable id and method get no answer: notifications, batches, bare strings, a
// missing or non-string method. Any other id is echoed back as given, null and arrays included,
// and the answer always says "2.0".
TEST_F(RpcDispatch, EnvelopeTable) {
  RpcSession session = local_session();
  const std::string server = mcp_json_text(mcp_server_info_json());
  // A protocol-version hint of 2025-11-25 is refused with the list of supported versions. The
  // 2026-07-28 hint wraps the result with server info and resultType. A hint that is not a string,
  // or a _meta that is not an object, is ignored.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"jsonrpc":"2.0","method":"ping"})", "none"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"1.0","id":"7","method":"ping"})", R"({"id":"7","jsonrpc":"2.0","result":{}})"},
      {R"({"id":[1],"method":"ping"})", R"({"id":[1],"jsonrpc":"2.0","result":{}})"},
      {R"([{"id":1,"method":"ping"}])", "none"},
      {R"("ping")", "none"},
      {R"({"id":1})", "none"},
      {R"({"id":1,"method":5})", "none"},
      {R"({"method":"tools/call","params":{"name":"send_prompt"}})", "none"},
      {R"({"id":"a","method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"\"resources/list\" is not supported by quillhart mcp"},"id":"a","jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25"}}})",
       R"({"error":{"code":-32022,"data":{"requested":"2025-11-25","supported":["2026-07-28","2025-11-25"]},"message":"Unsupported protocol version"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":)" + server +
           R"(},"resultType":"complete"}})"},
      {R"({"id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":7}}})",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1,"method":"ping","params":{"_meta":"2025-11-25"}})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(answer_text(session, message), expected) << message;
  // Notifications run nothing, tools/call included.
  EXPECT_TRUE(host_->calls().empty());
  EXPECT_TRUE(receipts().empty());
}

TEST_F(RpcDispatch, InitializeNegotiatesAndRecordsTheVersion) {
  RpcSession session = local_session();
  // Asking for 2026-07-28 or sending a non-string version, or no params at all, yields 2025-11-25.
  // The supported 2025-06-18 is echoed back.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"protocolVersion":"2026-07-28"})", "2025-11-25"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":20250618})", "2025-11-25"},
      {"null", "2025-11-25"},
  };
  for (const auto& [params, version] : cases) {
    const Json answer =
        *dispatch_rpc_method(session, parse_message(R"({"id":1,"method":"initialize","params":)" + params + "}"));
    EXPECT_EQ(answer["result"]["protocolVersion"], version) << params;
    // The negotiated version is stored in the session as well as returned.
    EXPECT_EQ(session.protocol_version, version) << params;
    EXPECT_FALSE(answer["result"].contains("resultType"));
    EXPECT_EQ(answer["result"]["capabilities"], Json::parse(R"({"tools":{}})"));
    EXPECT_EQ(answer["result"]["serverInfo"], mcp_server_info_json());
    // The instructions text has a fixed length, so any change to the wording shows up here.
    EXPECT_EQ(answer["result"]["instructions"].get<std::string>().size(), 550u);
  }
  // The hint of an old revision is no refusal on initialize.
  const Json hinted = *dispatch_rpc_method(
      session, parse_message(
                   R"({"id":2,"method":"initialize","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25"}}})"));
  EXPECT_TRUE(hinted.contains("result"));
}

TEST_F(RpcDispatch, DiscoverAndInstructionsFollowHiddenDesktop) {
  RpcSession session = local_session();
  Json discover = *dispatch_rpc_method(session, parse_message(R"({"id":1,"method":"server/discover"})"));
  EXPECT_EQ(discover["result"]["supportedVersions"], mcp_supported_versions_json());
  EXPECT_EQ(discover["result"]["resultType"], "complete");
  EXPECT_EQ(discover["result"]["_meta"]["io.modelcontextprotocol/serverInfo"], mcp_server_info_json());
  EXPECT_EQ(discover["result"]["instructions"].get<std::string>().size(), 550u);

  // Hiding the desktop shortens the instructions, and initialize then returns the same text that
  // discover does.
  session.principal.hide_desktop = true;
  discover = *dispatch_rpc_method(session, parse_message(R"({"id":1,"method":"server/discover"})"));
  EXPECT_EQ(discover["result"]["instructions"].get<std::string>().size(), 510u);
  const Json init = *dispatch_rpc_method(session, parse_message(R"({"id":1,"method":"initialize"})"));
  EXPECT_EQ(init["result"]["instructions"], discover["result"]["instructions"]);
}

TEST_F(RpcDispatch, ToolsListShowsWhatEachCallerMayCall) {
  size_t engine_tools = 0;
  // Counts the catalogue tools of engine kind; the expected count is pinned at 13.
  for (const auto& tool : mcp_build_tool_catalogue()) engine_tools += tool_kind(tool) == ToolKind::Engine;
  ASSERT_EQ(engine_tools, 13u);

  RpcSession local = local_session();
  Json list = rpc_tools_list(local);
  EXPECT_EQ(list["tools"].size(), mcp_build_tool_catalogue().size());
  EXPECT_EQ(list["cacheScope"], "private");
  EXPECT_EQ(list["ttlMs"], 3600000);
  EXPECT_EQ(listed_names(list).front(), mcp_build_tool_catalogue().front().name);

  RpcSession hidden = local_session();
  hidden.principal.hide_desktop = true;
  // With the desktop hidden, or for a remote tenant, only the engine tools are listed.
  EXPECT_EQ(rpc_tools_list(hidden)["tools"].size(), engine_tools);

  RpcSession tenant = remote_session("acme", {Scope::JobsRead});
  EXPECT_EQ(rpc_tools_list(tenant)["tools"].size(), engine_tools);

  // A session with a broker id lists just permission_prompt, with a fixed input schema and no
  // output schema.
  RpcSession broker = local_session({}, "run-1");
  EXPECT_EQ(listed_names(rpc_tools_list(broker)), std::vector<std::string>{"permission_prompt"});
  const Json prompt = rpc_tools_list(broker)["tools"][0];
  EXPECT_EQ(prompt["inputSchema"], Json::parse(R"({"additionalProperties":false,"properties":{"input":{"type":"object"},"tool_name":{"type":"string"},"tool_use_id":{"type":"string"}},"required":["tool_name","input"],"type":"object"})"));
  EXPECT_FALSE(prompt.contains("outputSchema"));

  // Under the new-revision hint, tools/list carries the _meta and resultType members next to its
  // own fields.
  const Json wrapped = *dispatch_rpc_method(
      local,
      parse_message(R"({"id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})"));
  for (const char* key : {"_meta", "resultType", "cacheScope", "tools", "ttlMs"}) {
    EXPECT_TRUE(wrapped["result"].contains(key)) << key;
  }
}

// The text answer, whose tools/list is written once and reused, is byte for
// byte what the answer itself writes, for every kind of caller and id.
TEST_F(RpcDispatch, AnswerTextIsTheAnswerWritten) {
  // The four kinds of caller are the plain local one, one with the desktop hidden, a remote
  // tenant, and a broker.
  std::vector<RpcSession> sessions;
  sessions.push_back(local_session());
  sessions.push_back(local_session());
  sessions.back().principal.hide_desktop = true;
  sessions.push_back(remote_session("acme", {Scope::JobsRead}));
  sessions.push_back(local_session({}, "run-1"));
  // The ids cover an escaped U+2028 with a quote and a non-ASCII letter, null, an object with
  // unsorted keys, and a number in exponent form. A message with no id must give "none" from both
  // paths.
  const std::vector<std::string> messages = {
      R"({"id":1,"method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":"a\u2028\"é","method":"tools/list","params":{}})",
      R"({"id":null,"method":"tools/list"})",
      R"({"id":{"b":1,"a":[2]},"method":"tools/list"})",
      R"({"id":-5e3,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
      R"({"id":2,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25"}}})",
      R"({"id":3,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":7}}})",
      R"({"method":"tools/list"})",
      R"({"id":4,"method":"ping"})",
  };
  for (auto& session : sessions) {
    // A second round makes sure the tools/list text reused from the first round still matches what
    // a fresh answer writes.
    for (int round = 0; round < 2; ++round) {
      for (const auto& message : messages) {
        const auto text = dispatch_rpc_method_text(session, parse_message(message));
        EXPECT_EQ(text.value_or("none"), answer_text(session, message)) << message;
      }
    }
  }
}

}  // namespace
}  // namespace qh::test
