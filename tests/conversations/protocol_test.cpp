/*
 * Tests the turn driver for the app-server's JSON-RPC-style protocol. codex_begin_turn builds a
 * CodexTurnState whose outgoing queue holds the messages to send. Each incoming message goes
 * through codex_handle_message, which answers responses to ids 1, 2 and 3 in turn: initialize,
 * then thread start or resume, then turn start, and advances the phase. Later notifications update
 * state_.conversation. Server requests either become pending entries, mapped in open_requests to
 * the server's id and answered by codex_answer_request, or are refused with an error reply.
 * Streamed deltas reach the items only through codex_publish_items.
 */
#include "conversations/protocol.h"

#include <gtest/gtest.h>

#include <functional>

#include "conversations/conversation_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

using json = nlohmann::json;

// The thread id that every fake response and notification carries. It passes the thread-id check,
// and notifications naming any other thread are ignored.
const std::string kThread = "0b7d1e5e-3f1a-4c2b-9a6e-2f4d8c1b7a90";

// tmp_ serves as the conversation's worktree, and thread responses must echo its path as cwd.
class CodexProtocolTest : public ::testing::Test {
 protected:
  // Begins turn 1 of the sample conversation. Table-driven tests call this again to get a fresh
  // state_, while tmp_ and so the worktree path stay the same.
  void SetUp() override {
    Conversation c = test::sample_conversation();
    c.worktree = tmp_.path().string();
    state_ = std::move(codex_begin_turn(c, "the prompt")).value();
  }
  Status feed(const json& m) { return codex_handle_message(state_, m); }
  // nlohmann's json::parse throws on malformed text, so the literals must be valid JSON.
  Status feed(const char* text) { return feed(json::parse(text)); }
  // initialize, thread and turn confirmed.
  void confirm_turn() {
    ASSERT_TRUE(feed(R"({"id":1,"result":{}})").ok());
    ASSERT_TRUE(feed(json{{"id", 2}, {"result", {{"thread", {{"id", kThread}, {"cwd", tmp_.path().string()}}}}}}).ok());
    ASSERT_TRUE(feed(R"({"id":3,"result":{"turn":{"id":"t-1"}}})").ok());
    state_.outgoing.clear();
  }
  // Stamps the fixture's thread and turn onto the params, so the notification is applied unless a
  // test overwrites those ids.
  json note(const std::string& method, json params) {
    params["threadId"] = kThread;
    params["turnId"] = "t-1";
    return json{{"method", method}, {"params", params}};
  }
  Conversation& conv() { return state_.conversation; }

  test::TempDir tmp_;
  CodexTurnState state_;
};

TEST_F(CodexProtocolTest, HandshakeQueuesEachRequestInTurn) {
  ASSERT_EQ(state_.outgoing.size(), 1u);
  EXPECT_EQ(state_.outgoing[0].dump(),
            R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},)"
            R"("clientInfo":{"name":"quillhart","title":"Quillhart","version":"0.5.0"}}})");
  // Beginning the turn records the prompt at once as an item whose id carries the turn number as a
  // prefix.
  EXPECT_EQ(conv().items.at(0).id, "1/request");
  EXPECT_EQ(conv().items.at(0).title, "You · turn 1");
  EXPECT_EQ(conv().items.at(0).text, "the prompt");
  state_.outgoing.clear();
  // A null result still counts as confirming initialize, and it queues the initialized
  // notification followed by thread/start.
  ASSERT_TRUE(feed(R"({"id":1,"result":null})").ok());
  ASSERT_EQ(state_.outgoing.size(), 2u);
  EXPECT_EQ(state_.outgoing[0].dump(), R"({"method":"initialized","params":{}})");
  EXPECT_EQ(state_.outgoing[1]["method"], "thread/start");
  EXPECT_EQ(state_.outgoing[1]["params"]["cwd"], tmp_.path().string());
  // The first turn has no stored thread, so it starts one instead of resuming.
  EXPECT_FALSE(state_.outgoing[1]["params"].contains("threadId"));
  state_.outgoing.clear();
  // A symbolic link to the worktree is the same directory.
  std::filesystem::create_directory_symlink(tmp_.path(), tmp_.path() / "link");
  // The cwd check compares directories rather than path strings, so the link through the worktree
  // passes.
  ASSERT_TRUE(feed(json{{"id", 2}, {"result", {{"thread", {{"id", kThread}, {"cwd", (tmp_.path() / "link").string()}}}}}}).ok());
  EXPECT_EQ(conv().thread_id, kThread);
  ASSERT_EQ(state_.outgoing.size(), 1u);
  EXPECT_EQ(state_.outgoing[0]["method"], "turn/start");
  EXPECT_EQ(state_.outgoing[0]["params"]["input"][0]["text"], "the prompt");
  // The turn may write inside its workspace, with no network and no extra writable roots.
  EXPECT_EQ(state_.outgoing[0]["params"]["sandboxPolicy"].dump(),
            R"({"networkAccess":false,"type":"workspaceWrite","writableRoots":[]})");
  // The turn/start response stores the turn id, sets the status to running and reaches the final
  // handshake phase.
  ASSERT_TRUE(feed(R"({"id":3,"result":{"turn":{"id":"t-1"}}})").ok());
  EXPECT_EQ(conv().provider_turn_id, "t-1");
  EXPECT_EQ(conv().status, "running");
  EXPECT_EQ(state_.phase, CodexPhase::TurnConfirmed);
}

// With a stored thread id, the second turn resumes that thread instead of starting a new one.
TEST_F(CodexProtocolTest, SecondTurnResumesItsThread) {
  Conversation c = test::sample_conversation();
  c.worktree = tmp_.path().string();
  c.thread_id = kThread;
  c.turn = 2;
  state_ = std::move(codex_begin_turn(c, "more")).value();
  state_.outgoing.clear();
  ASSERT_TRUE(feed(R"({"id":1,"result":{}})").ok());
  // Index 1 is used because index 0 is the initialized notification.
  EXPECT_EQ(state_.outgoing[1]["method"], "thread/resume");
  EXPECT_EQ(state_.outgoing[1]["params"]["threadId"], kThread);
  EXPECT_EQ(state_.outgoing[1]["params"]["excludeTurns"], true);
  // A resumed thread whose id differs from the stored one fails the turn.
  auto other = feed(json{{"id", 2}, {"result", {{"thread", {{"id", "1b7d1e5e-3f1a-4c2b-9a6e-2f4d8c1b7a90"},
                                                            {"cwd", tmp_.path().string()}}}}}});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "Codex resumed a different thread");
}

// Each case starts right after initialize was confirmed (phase 1) unless it
// says it needs the confirmed turn.
struct GateCase {
  const char* name;
  // When true, the case first runs confirm_turn, so the next expected response id is 4 instead of
  // 2.
  bool turn_confirmed;
  // Receives the worktree path, so a case can echo a valid cwd and fail only on the member it
  // breaks.
  std::function<json(const std::string& cwd)> message;
  const char* error;  // nullptr: accepted
};

TEST_F(CodexProtocolTest, MessageGates) {
  // Non-objects and empty objects are ignored, and so are error responses with a negative or
  // string id. An error to the interrupt request (id 4) is tolerated, while an error to the thread
  // request fails the turn, falling back to "unknown protocol error" when the error is not an
  // object with a message. A response to id 3 while id 2 is still awaited is ignored, and thread
  // responses need a well-formed id and a cwd naming the worktree.
  const std::vector<GateCase> cases = {
      {"not an object", false, [](auto&) { return json::array({1}); }, nullptr},
      {"empty object", false, [](auto&) { return json::object(); }, nullptr},
      {"method not a string", false, [](auto&) { return json{{"method", 5}}; }, "Invalid Codex method"},
      {"response with a negative id", false, [](auto&) { return json{{"id", -2}, {"error", {{"message", "x"}}}}; },
       nullptr},
      {"response with a string id", false, [](auto&) { return json{{"id", "2"}, {"error", {{"message", "x"}}}}; },
       nullptr},
      {"interrupt response with an error", true,
       [](auto&) { return json{{"id", 4}, {"error", {{"message", "nope"}}}}; }, nullptr},
      {"error response", false, [](auto&) { return json{{"id", 2}, {"error", {{"message", "denied"}}}}; },
       "Codex app-server rejected a request: denied"},
      {"error response without message", false, [](auto&) { return json{{"id", 2}, {"error", 5}}; },
       "Codex app-server rejected a request: unknown protocol error"},
      {"response of another phase", false, [](auto&) { return json{{"id", 3}, {"result", {{"turn", {{"id", "x"}}}}}}; },
       nullptr},
      {"thread without id", false, [](auto& cwd) { return json{{"id", 2}, {"result", {{"thread", {{"cwd", cwd}}}}}}; },
       "Codex did not return a thread ID"},
      {"thread id not a UUID", false,
       [](auto& cwd) { return json{{"id", 2}, {"result", {{"thread", {{"id", "abc"}, {"cwd", cwd}}}}}}; },
       "Codex returned an invalid thread ID"},
      {"thread without cwd", false, [](auto&) { return json{{"id", 2}, {"result", {{"thread", {{"id", kThread}}}}}}; },
       "Codex did not confirm its working directory"},
      {"thread in another directory", false,
       [](auto&) { return json{{"id", 2}, {"result", {{"thread", {{"id", kThread}, {"cwd", "/"}}}}}}; },
       "Codex returned a different working directory"},
  };
  for (const auto& c : cases) {
    // Each case restarts the turn and confirms initialize, so the state never carries over from
    // the previous case.
    SetUp();
    ASSERT_TRUE(feed(R"({"id":1,"result":{}})").ok());
    if (c.turn_confirmed) confirm_turn();
    auto r = feed(c.message(tmp_.path().string()));
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(CodexProtocolTest, TurnIdRules) {
  ASSERT_TRUE(feed(R"({"id":1,"result":{}})").ok());
  ASSERT_TRUE(feed(json{{"id", 2}, {"result", {{"thread", {{"id", kThread}, {"cwd", tmp_.path().string()}}}}}}).ok());
  // turn/started before the response stores the id; a different response id is refused.
  ASSERT_TRUE(feed(json{{"method", "turn/started"}, {"params", {{"threadId", kThread}, {"turn", {{"id", "early"}}}}}}).ok());
  EXPECT_EQ(conv().provider_turn_id, "early");
  auto other = feed(R"({"id":3,"result":{"turn":{"id":"late"}}})");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "Codex returned a different turn");

  // A 200-character turn id is accepted and a 201-character one is refused, whether it arrives in
  // the response or in turn/started.
  for (size_t len : {200u, 201u}) {
    for (bool notified : {false, true}) {
      SetUp();
      ASSERT_TRUE(feed(R"({"id":1,"result":{}})").ok());
      ASSERT_TRUE(
          feed(json{{"id", 2}, {"result", {{"thread", {{"id", kThread}, {"cwd", tmp_.path().string()}}}}}}).ok());
      const json turn{{"id", std::string(len, 't')}};
      auto r = notified ? feed(json{{"method", "turn/started"}, {"params", {{"threadId", kThread}, {"turn", turn}}}})
                        : feed(json{{"id", 3}, {"result", {{"turn", turn}}}});
      EXPECT_EQ(r.ok(), len == 200u) << len << (notified ? " turn/started" : " turn/start response");
      if (!r.ok()) {
        EXPECT_EQ(r.error().message(), "Invalid Codex turn ID");
      }
    }
  }
}

TEST_F(CodexProtocolTest, NotificationsOfAnotherThreadOrTurnAreIgnored) {
  confirm_turn();
  // A turnId of "t-2" or a threadId of "x" makes the completion notification ignored, so the
  // status stays running.
  json other_turn = note("turn/completed", {{"turn", {{"status", "completed"}}}});
  other_turn["params"]["turnId"] = "t-2";
  ASSERT_TRUE(feed(other_turn).ok());
  json other_thread = note("turn/completed", {{"turn", {{"status", "completed"}}}});
  other_thread["params"]["threadId"] = "x";
  ASSERT_TRUE(feed(other_thread).ok());
  EXPECT_EQ(conv().status, "running");
  // An interrupted completion sets the final status and takes the error from error.message.
  ASSERT_TRUE(feed(note("turn/completed", {{"turn", {{"status", "interrupted"}, {"error", {{"message", "stop"}}}}}})).ok());
  EXPECT_EQ(conv().status, "interrupted");
  EXPECT_EQ(conv().error, "stop");
  // Once final, nothing more is applied.
  ASSERT_TRUE(feed(note("error", {{"error", {{"message", "late"}}}})).ok());
  EXPECT_EQ(conv().error, "stop");
}

TEST_F(CodexProtocolTest, ItemsFromEvents) {
  confirm_turn();
  // `expected` holds the item the event must produce, and nullopt means the event must add none.
  struct ProtocolCase {
    json item;
    bool completed;
    std::optional<ConversationItem> expected;
  };
  // Item ids are prefixed with the turn number. The command text drops the trailing newline ("a\n"
  // becomes "a"), and the status takes the item's own status or one derived from the event, with
  // the exit code appended. Reasoning items are not stored. In dynamic tool calls both argument
  // strings, including the short "x", are replaced, and the output joins only the text entries,
  // skipping the image. An item without a type gets an empty kind and an empty title suffix.
  const std::vector<ProtocolCase> cases = {
      {{{"type", "commandExecution"}, {"id", "c"}, {"command", "ls"}, {"aggregatedOutput", "a\n"}, {"exitCode", 0}},
       true, ConversationItem{"1/c", "commandExecution", "ls", "a", "completed · exit 0"}},
      {{{"type", "commandExecution"}, {"id", "c2"}, {"command", "x"}, {"status", "failed"}, {"exitCode", -9}}, true,
       ConversationItem{"1/c2", "commandExecution", "x", "", "failed · exit -9"}},
      {{{"type", "reasoning"}, {"id", "r"}, {"text", "hmm"}}, true, std::nullopt},
      {{{"type", "mcpToolCall"}, {"id", "m"}, {"server", "gh"}, {"tool", "issue"}, {"arguments", {{"n", 1}}}}, false,
       ConversationItem{"1/m", "mcpToolCall", "gh / issue", R"({"arguments":{"n":1},"error":null,"result":null})",
                        "running"}},
      {{{"type", "dynamicToolCall"}, {"id", "d"}, {"namespace", "ns"}, {"tool", "t"},
        {"arguments", {{"img", "data:image/png;base64,AAA"}, {"blob", "x"}}},
        {"contentItems", json::array({{{"type", "inputText"}, {"text", "one"}}, {{"type", "image"}, {"text", "no"}},
                                      {{"type", "input_text"}, {"text", "two"}}})},
        {"success", true}},
       true,
       ConversationItem{"1/d", "dynamicToolCall", "ns / t",
                        R"({"arguments":{"blob":"[binary content omitted]","img":"[binary content omitted]"},)"
                        R"("output":"one\ntwo","success":true})",
                        "completed"}},
      {{{"id", "z"}}, false, ConversationItem{"1/z", "", "Codex activity · ", "", "running"}},
      {{{"type", "fileChange"}, {"id", "f"}}, true, ConversationItem{"1/f", "fileChange", "File changes", "null", "completed"}},
  };
  for (const auto& c : cases) {
    const size_t before = conv().items.size();
    ASSERT_TRUE(feed(note(c.completed ? "item/completed" : "item/started", {{"item", c.item}})).ok()) << c.item.dump();
    if (!c.expected) {
      EXPECT_EQ(conv().items.size(), before) << c.item.dump();
      continue;
    }
    const ConversationItem* got = conversation_find_item(conv(), c.expected->id);
    ASSERT_NE(got, nullptr) << c.item.dump();
    EXPECT_EQ(*got, *c.expected);
  }
}

// A secret cut in two by the deltas must still be caught, and the stored
// item never holds it in clear.
TEST_F(CodexProtocolTest, DeltasAreRedactedWholeWhenPublished) {
  // Sets the variable only for this test. Its value is the text that must come out as [REDACTED].
  test::ScopedEnv secret("MY_SERVICE_TOKEN", "s3cr3t-value-1234");
  confirm_turn();
  ASSERT_TRUE(feed(note("item/agentMessage/delta", {{"itemId", "m"}, {"delta", "key is s3cr3t-"}})).ok());
  // Publishing after the first half, which alone does not match, must not stop the match from
  // being found once the second half arrives.
  ASSERT_TRUE(codex_publish_items(state_).ok());
  ASSERT_TRUE(feed(note("item/agentMessage/delta", {{"itemId", "m"}, {"delta", "value-1234 ok"}})).ok());
  // Redaction runs over the whole accumulated text, so the secret that spans both deltas is
  // replaced as one piece.
  ASSERT_TRUE(codex_publish_items(state_).ok());
  const ConversationItem* item = conversation_find_item(conv(), "1/m");
  ASSERT_NE(item, nullptr);
  // A delta alone creates the message item, with kind agentMessage and title "Codex".
  EXPECT_EQ(item->kind, "agentMessage");
  EXPECT_EQ(item->title, "Codex");
  EXPECT_EQ(item->text, "key is [REDACTED] ok");
  // A completed item replaces the streamed one whole.
  ASSERT_TRUE(feed(note("item/completed", {{"item", {{"type", "agentMessage"}, {"id", "m"}, {"text", "final"}}}})).ok());
  ASSERT_TRUE(codex_publish_items(state_).ok());
  EXPECT_EQ(conversation_find_item(conv(), "1/m")->text, "final");
}

TEST_F(CodexProtocolTest, PlanUpdatesCommandOutputAndTheTurnsEnd) {
  confirm_turn();
  // The plan is stored as item "1/plan", and its text is compact JSON of the explanation and the
  // steps with keys sorted.
  ASSERT_TRUE(feed(note("turn/plan/updated",
                        {{"explanation", "why"}, {"plan", json::array({{{"step", "a"}, {"status", "pending"}}})}}))
                  .ok());
  EXPECT_EQ(*conversation_find_item(conv(), "1/plan"),
            (ConversationItem{"1/plan", "plan", "Plan",
                              R"({"explanation":"why","steps":[{"status":"pending","step":"a"}]})", "updated"}));
  // An update without members keeps the item but writes both fields as null.
  ASSERT_TRUE(feed(note("turn/plan/updated", {})).ok());
  EXPECT_EQ(conversation_find_item(conv(), "1/plan")->text, R"({"explanation":null,"steps":null})");

  // An output delta for an unknown item creates a command item titled "Command" that is still
  // running, visible after publishing.
  ASSERT_TRUE(feed(note("item/commandExecution/outputDelta", {{"itemId", "c"}, {"delta", "built"}})).ok());
  ASSERT_TRUE(codex_publish_items(state_).ok());
  EXPECT_EQ(*conversation_find_item(conv(), "1/c"),
            (ConversationItem{"1/c", "commandExecution", "Command", "built", "running"}));

  // Any status but "completed" and "interrupted" is a failed turn; without a
  // message the error is cleared.
  conv().error = "earlier";
  // Ending the turn also clears every pending request.
  conv().pending.push_back({"p", "command", nullptr});
  ASSERT_TRUE(feed(note("turn/completed", {{"turn", {{"status", "inProgress"}}}})).ok());
  EXPECT_EQ(conv().status, "failed");
  EXPECT_FALSE(conv().error.has_value());
  EXPECT_TRUE(conv().pending.empty());
}

TEST_F(CodexProtocolTest, ErrorNotificationRetryKeepsTheTurn) {
  confirm_turn();
  // With willRetry the turn keeps running and only records the message.
  ASSERT_TRUE(feed(note("error", {{"error", {{"message", "retrying"}}}, {"willRetry", true}})).ok());
  EXPECT_EQ(conv().status, "running");
  EXPECT_EQ(conv().error, "retrying");
  // An error without willRetry fails the turn, using a default message when none is given.
  ASSERT_TRUE(feed(note("error", {})).ok());
  EXPECT_EQ(conv().status, "failed");
  EXPECT_EQ(conv().error, "Codex reported an error");
}

struct RequestCase {
  const char* name;
  // Built by the req helper below, which supplies the thread and, unless the case names its own,
  // the turn.
  json request;
  const char* error;            // the turn fails with this
  std::optional<int> refusal;   // the code of a queued refusal
  const char* pending_kind;     // a request that became pending
};

TEST_F(CodexProtocolTest, AppServerRequests) {
  auto req = [](json id, const std::string& method, json params) {
    params["threadId"] = kThread;
    if (!params.contains("turnId")) params["turnId"] = "t-1";
    return json{{"id", std::move(id)}, {"method", method}, {"params", std::move(params)}};
  };
  json questions = json::array();
  // Eleven questions are refused, and so is an empty list, with the same "too many" message, while
  // a single question is accepted.
  for (int i = 0; i < 11; ++i) questions.push_back({{"id", "q" + std::to_string(i)}, {"question", "?"}});
  // The refusal codes are the JSON-RPC standard ones: -32602 for invalid params (a blank command,
  // an unknown kind, another turn) and -32601 for an unknown method. A fractional, empty or
  // 257-character request id fails the turn itself instead of being refused.
  const std::vector<RequestCase> cases = {
      {"questions", req(1, "item/tool/requestUserInput", {{"questions", json::array({{{"id", "a"}, {"question", "?"}}})}}),
       nullptr, std::nullopt, "questions"},
      {"no questions", req(1, "item/tool/requestUserInput", {{"questions", json::array()}}),
       "Codex supplied too many questions", std::nullopt, nullptr},
      {"eleven questions", req(1, "item/tool/requestUserInput", {{"questions", questions}}),
       "Codex supplied too many questions", std::nullopt, nullptr},
      {"questions not an array", req(1, "item/tool/requestUserInput", {{"questions", "x"}}),
       "Codex supplied invalid questions", std::nullopt, nullptr},
      {"duplicate question ids",
       req(1, "item/tool/requestUserInput",
           {{"questions", json::array({{{"id", "a"}, {"question", "?"}}, {{"id", "a"}, {"question", "!"}}})}}),
       "Codex supplied invalid question IDs", std::nullopt, nullptr},
      {"file change", req("f", "item/fileChange/requestApproval", {{"itemId", "x"}, {"reason", "why"}}), nullptr,
       std::nullopt, "file"},
      {"command", req(2, "item/commandExecution/requestApproval", {{"command", "make"}}), nullptr, std::nullopt,
       "command"},
      {"network host", req(2, "item/commandExecution/requestApproval", {{"networkApprovalContext", {{"host", "x.org"}}}}),
       nullptr, std::nullopt, "command"},
      {"blank command", req(2, "item/commandExecution/requestApproval", {{"command", "  "}}), nullptr, -32602, nullptr},
      {"unknown action", req(2, "item/commandExecution/requestApproval", {{"kind", "other"}, {"command", "x"}}), nullptr,
       -32602, nullptr},
      {"unsupported", req(3, "item/unknown", json::object()), nullptr, -32601, nullptr},
      {"other turn", req(3, "item/tool/requestUserInput", {{"turnId", "t-9"}}), nullptr, -32602, nullptr},
      {"fractional id", req(1.5, "item/unknown", json::object()), "Codex supplied an invalid request ID", std::nullopt,
       nullptr},
      {"empty id", req("", "item/unknown", json::object()), "Codex supplied an invalid request ID", std::nullopt,
       nullptr},
      {"long id", req(std::string(257, 'i'), "item/unknown", json::object()), "Codex supplied an invalid request ID",
       std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SetUp();
    confirm_turn();
    auto r = feed(c.request);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    if (c.refusal) {
      ASSERT_EQ(state_.outgoing.size(), 1u) << c.name;
      EXPECT_EQ(state_.outgoing[0]["error"]["code"], *c.refusal) << c.name;
      EXPECT_EQ(state_.outgoing[0]["id"], c.request["id"]) << c.name;
      EXPECT_TRUE(conv().pending.empty()) << c.name;
    }
    if (c.pending_kind) {
      ASSERT_EQ(conv().pending.size(), 1u) << c.name;
      EXPECT_EQ(conv().pending[0].kind, c.pending_kind) << c.name;
      // The pending id is a 36-character local id rather than the server's. open_requests maps it
      // back to the server's id, so the reply can carry the original.
      EXPECT_EQ(conv().pending[0].id.size(), 36u) << c.name;
      EXPECT_EQ(conv().status, "waiting") << c.name;
      EXPECT_EQ(state_.open_requests.at(conv().pending[0].id), c.request["id"]) << c.name;
    }
  }
}

// What the user is shown of each request, and the notice of a refused one.
TEST_F(CodexProtocolTest, RequestDetailsAndNotices) {
  // Unlike the helper above, this one always overwrites turnId with "t-1".
  auto req = [](json id, const std::string& method, json params) {
    params["threadId"] = kThread;
    params["turnId"] = "t-1";
    return json{{"id", std::move(id)}, {"method", method}, {"params", std::move(params)}};
  };
  confirm_turn();
  // The file change names an item that is still streaming: its text as it stands.
  ASSERT_TRUE(feed(note("item/commandExecution/outputDelta", {{"itemId", "x"}, {"delta", "diff"}})).ok());
  ASSERT_TRUE(feed(req(1, "item/fileChange/requestApproval", {{"itemId", "x"}, {"grantRoot", "/w"}})).ok());
  EXPECT_EQ(conv().pending.at(0).detail.dump(), R"({"changes":"diff","reason":null,"requestedWriteRoot":"/w"})");
  // An unknown item gives a null changes detail, and a missing grantRoot gives a null
  // requestedWriteRoot.
  ASSERT_TRUE(feed(req(2, "item/fileChange/requestApproval", {{"itemId", "none"}})).ok());
  EXPECT_EQ(conv().pending.at(1).detail.dump(), R"({"changes":null,"reason":null,"requestedWriteRoot":null})");
  ASSERT_TRUE(feed(req(3, "item/commandExecution/requestApproval", {{"command", "make"}, {"cwd", "/w"}})).ok());
  EXPECT_EQ(conv().pending.at(2).detail.dump(),
            R"({"command":"make","cwd":"/w","kind":null,"network":null,"reason":null})");

  // Each declined request adds a notice item and an error reply, but no pending entry, so the
  // pending count stays at 3.
  const size_t items = conv().items.size();
  ASSERT_TRUE(feed(req(4, "item/other/request", json::object())).ok());
  ASSERT_TRUE(feed(req(5, "item/commandExecution/requestApproval", {{"kind", "writeStdin"}})).ok());
  ASSERT_EQ(conv().items.size(), items + 2);
  const ConversationItem& unsupported = conv().items[items];
  EXPECT_EQ(unsupported.id.size(), 36u);
  EXPECT_EQ(unsupported.kind, "notice");
  EXPECT_EQ(unsupported.title, "Unsupported Codex request");
  EXPECT_EQ(unsupported.text, "item/other/request");
  EXPECT_EQ(unsupported.status, "declined");
  EXPECT_EQ(conv().items[items + 1].title, "Incomplete approval request declined");
  EXPECT_EQ(conv().items[items + 1].text, "Codex did not supply the action to review. No approval was granted.");
  EXPECT_EQ(state_.outgoing.back()["error"]["message"],
            "Quillhart requires the concrete command, stdin content, or network host before it can request approval");
  EXPECT_EQ(conv().pending.size(), 3u);

  // The detail's compact text may hold 256 KiB at most.
  const std::string room(262144 - std::string(R"({"command":"","cwd":null,"kind":null,"network":null,"reason":null})").size(),
                         'c');
  ASSERT_TRUE(feed(req(6, "item/commandExecution/requestApproval", {{"command", room}})).ok());
  auto over = feed(req(7, "item/commandExecution/requestApproval", {{"command", room + "c"}}));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "Codex request exceeds the review limit");
}

TEST_F(CodexProtocolTest, RequestBeforeTheTurnIdIsKnownIsRefused) {
  ASSERT_TRUE(feed(R"({"id":1,"result":{}})").ok());
  ASSERT_TRUE(feed(json{{"id", 2}, {"result", {{"thread", {{"id", kThread}, {"cwd", tmp_.path().string()}}}}}}).ok());
  state_.outgoing.clear();
  // Until the turn id is known, a request cannot be matched to the turn, so it is refused with
  // -32602 and nothing becomes pending.
  ASSERT_TRUE(feed(json{{"id", 9}, {"method", "item/tool/requestUserInput"}, {"params", {{"threadId", kThread}}}}).ok());
  EXPECT_TRUE(conv().pending.empty());
  EXPECT_EQ(state_.outgoing.at(0)["error"]["code"], -32602);
}

TEST_F(CodexProtocolTest, SixteenPendingRequestsAtMostAndIdsNotReused) {
  confirm_turn();
  auto approval = [](int id) {
    return json{{"id", id},
                {"method", "item/commandExecution/requestApproval"},
                {"params", {{"threadId", kThread}, {"turnId", "t-1"}, {"command", "ls"}}}};
  };
  // Ids 0 through 15 fill the sixteen slots, and reusing id 3 while it is still unanswered fails.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(feed(approval(i)).ok());
  auto reused = feed(approval(3));
  ASSERT_FALSE(reused.ok());
  EXPECT_EQ(reused.error().message(), "Codex reused an unanswered request ID");
  // A refused request is still only refused.
  ASSERT_TRUE(feed(json{{"id", 90}, {"method", "x/y"}, {"params", {{"threadId", kThread}, {"turnId", "t-1"}}}}).ok());
  auto over = feed(approval(17));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "Too many simultaneous Codex requests");
}

TEST_F(CodexProtocolTest, AnswersBecomeReplies) {
  confirm_turn();
  ASSERT_TRUE(feed(json{{"id", "a"}, {"method", "item/commandExecution/requestApproval"},
                        {"params", {{"threadId", kThread}, {"turnId", "t-1"}, {"command", "ls"}}}}).ok());
  ASSERT_TRUE(feed(json{{"id", 8}, {"method", "item/tool/requestUserInput"},
                        {"params", {{"threadId", kThread}, {"turnId", "t-1"},
                                    {"questions", json::array({{{"id", "q1"}, {"question", "?"}}})}}}}).ok());
  const std::string first = conv().pending[0].id;
  const std::string second = conv().pending[1].id;
  // An answers reply wraps each answer in its own "answers" array, keyed by question id.
  Answer answers{Answer::Kind::Answers, false, {{"q1", "yes"}}};
  ASSERT_TRUE(codex_answer_request(state_, second, answers).ok());
  EXPECT_EQ(state_.outgoing.back().dump(), R"({"id":8,"result":{"answers":{"q1":{"answers":["yes"]}}}})");
  // The status stays waiting while the first request is still open.
  EXPECT_EQ(conv().status, "waiting");
  // A decision answer with its flag false replies "decline". Answering the last request resumes
  // running, and its local id then stops resolving.
  ASSERT_TRUE(codex_answer_request(state_, first, Answer{Answer::Kind::Decision, false, {}}).ok());
  EXPECT_EQ(state_.outgoing.back().dump(), R"({"id":"a","result":{"decision":"decline"}})");
  EXPECT_EQ(conv().status, "running");
  auto again = codex_answer_request(state_, first, Answer{});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "This request is no longer active");
}

TEST_F(CodexProtocolTest, InterruptNeedsThreadAndTurn) {
  state_.outgoing.clear();
  // Before the thread and turn are known, nothing is queued.
  codex_queue_interrupt(state_);
  EXPECT_TRUE(state_.outgoing.empty());
  confirm_turn();
  codex_queue_interrupt(state_);
  ASSERT_EQ(state_.outgoing.size(), 1u);
  // The interrupt takes id 4, the next after the handshake's three requests.
  EXPECT_EQ(state_.outgoing[0].dump(), R"({"id":4,"method":"turn/interrupt","params":{"threadId":")" + kThread +
                                           R"(","turnId":"t-1"}})");
}

}  // namespace
}  // namespace qh
