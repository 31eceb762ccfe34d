/*
 * Tests the ACP transport: spawning the adapter, the initialize, session and prompt requests, and
 * the turn loop. The loop applies session updates and permission requests to the Conversation and
 * ends the turn in several ways. AcpTest runs an adapter program steered by a scenario name that
 * logs each line it receives. Its JumpingClock on_tick hook lets a test act in the middle of a
 * turn. Each run spawns the adapter, starts the turn, runs the loop and closes the connection, in
 * that order. AcpMessagesTest instead feeds JSON values to acp_handle_message on a connection with
 * no process, to check message handling alone.
 */
#include "conversations/transport/acp.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "conversations/turn_fixture.h"
#include "process_group/child_command.h"
#include "store/statement.h"
#include "support/scoped_env.h"
#include "support/build_paths.h"

namespace qh {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class AcpTest : public test::TurnFixture {
 public:
  const char* agent() const override { return "claude"; }

  // Starts `program` (the stand-in unless told otherwise) and runs the turn.
  Status run(const std::string& scenario, const std::string& program = qh::test::acp_standin()) {
    // Entries from env_ are set after the scenario and log variables, so a test can add to them or
    // override them.
    ChildCommand cmd(program);
    cmd.env_set("STANDIN_SCENARIO", scenario).env_set("STANDIN_LOG", log_path());
    for (const auto& [k, v] : env_) cmd.env_set(k, v);
    auto conn = acp_spawn_adapter(cmd, worktree_.string());
    if (!conn.ok()) return std::move(conn).error();
    // conn_ is valid only while the turn runs, so tick hooks can inspect the open requests. It is
    // reset before conn goes out of scope.
    conn_ = &*conn;
    Status r = acp_start_turn(*conn, conv_, "the prompt");
    // The loop runs only if the turn started, but the connection is closed either way.
    if (r.ok()) r = acp_run_turn_loop(*conn, conv_, stop_, *context_, clock_.clock());
    acp_connection_close(*conn);
    conn_ = nullptr;
    return r;
  }
  // Runs `fn` once, at the first tick where `ready` holds.
  void once(std::function<bool()> ready, std::function<void()> fn) {
    // The done flag lives in the mutable lambda, so fn runs at most once. Assigning on_tick
    // replaces any earlier hook, so a test wanting two hooks must chain them itself.
    clock_.on_tick = [ready, fn, done = false]() mutable {
      if (!done && ready()) {
        done = true;
        fn();
      }
    };
  }
  bool log_has(const std::string& text) const { return standin_log().find(text) != std::string::npos; }

  test::JumpingClock clock_;
  std::map<std::string, std::string> env_;
  AcpConnection* conn_ = nullptr;
};

// The agent-specific variable beats the generic one. A generic variable that is set but empty
// gives an empty program rather than the default. With both unset, the built-in default name is
// used.
TEST_F(AcpTest, AdapterProgramChoice) {
  {
    test::ScopedEnv a("QUILLHART_CLAUDE_ACP_COMMAND", "/opt/a");
    test::ScopedEnv b("QUILLHART_ACP_COMMAND", "/opt/b");
    EXPECT_EQ(acp_adapter_program(), "/opt/a");
  }
  {
    test::ScopedEnv a("QUILLHART_CLAUDE_ACP_COMMAND", std::nullopt);
    test::ScopedEnv b("QUILLHART_ACP_COMMAND", "");
    EXPECT_EQ(acp_adapter_program(), "");
  }
  test::ScopedEnv a("QUILLHART_CLAUDE_ACP_COMMAND", std::nullopt);
  test::ScopedEnv b("QUILLHART_ACP_COMMAND", std::nullopt);
  EXPECT_EQ(acp_adapter_program(), "claude-code-acp");
}

TEST_F(AcpTest, CompletesATurn) {
  env_["STANDIN_MESSAGE"] = "Read it.";
  auto r = run("complete");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(conv_.status, "completed");
  // The session id returned by session/new becomes the thread id. Items are keyed as "turn/id".
  EXPECT_EQ(conv_.thread_id, "sess-1");
  ASSERT_NE(conversation_find_item(conv_, "1/request"), nullptr);
  EXPECT_EQ(conversation_find_item(conv_, "1/acp-message")->text, "Read it.");
  const ConversationItem* tool = conversation_find_item(conv_, "1/call-1");
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->title, "Read README.md");
  EXPECT_EQ(tool->status, "completed");
  // The exact bytes pin key order and request numbering: initialize is 1 and session/new is 2.
  // They also show that cwd is the worktree.
  EXPECT_TRUE(log_has(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{},)"
                      R"("clientInfo":{"name":"quillhart","title":"Quillhart","version":"0.5.0"},"protocolVersion":1}})"));
  EXPECT_TRUE(log_has(R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":")" + worktree_.string() +
                      R"(","mcpServers":[]}})"));
  EXPECT_TRUE(log_has(R"("method":"session/prompt","params":{"prompt":[{"text":"the prompt","type":"text"}],"sessionId":"sess-1"})"));
}

// A stored thread id makes the turn send session/load with that id in place of session/new.
TEST_F(AcpTest, SecondTurnLoadsTheSession) {
  conv_.thread_id = "sess-7";
  // A request the earlier turn left unanswered does not make this one wait.
  conv_.pending.push_back({"0/permission-0", "command", nullptr});
  // The status as the prompt is queued: the first tick after the session
  // was loaded, before the adapter has even read the prompt.
  std::optional<std::string> prompted_status;
  once(
      [this] {
        // awaiting maps request ids to methods. A session/prompt entry there means the prompt was
        // sent and is still unanswered.
        return conn_ != nullptr && std::ranges::any_of(conn_->awaiting, [](const auto& request) {
                 return request.second == "session/prompt";
               });
      },
      [&] { prompted_status = conv_.status; });
  auto r = run("complete");
  EXPECT_EQ(prompted_status, "running");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(log_has(R"({"id":2,"jsonrpc":"2.0","method":"session/load","params":{"mcpServers":[],"sessionId":"sess-7"}})"));
  EXPECT_EQ(conv_.thread_id, "sess-7");
}

// Updates and permission requests are handled while the prompt's response is
// still to come; the response itself ends the turn.
TEST_F(AcpTest, PermissionAnsweredDuringThePrompt) {
  // When the request shows up as pending with status "waiting", an answer is stored. The loop
  // reads it from the store and replies to the adapter's request.
  once([this] { return !conv_.pending.empty(); },
       [this] {
         EXPECT_EQ(conv_.pending[0].id, "1/permission-0");
         EXPECT_EQ(conv_.pending[0].detail.dump(), R"([{"kind":"allow_once","optionId":"allow"}])");
         EXPECT_EQ(conv_.status, "waiting");
         test::store_answer(dir_, conv_.id, 1, "1/permission-0", R"({"kind":"decision","accept":true})");
       });
  auto r = run("permission");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(conv_.status, "completed");
  EXPECT_TRUE(conv_.pending.empty());
  // 100 is the adapter's own request id, echoed back in the reply.
  EXPECT_TRUE(log_has(R"({"id":100,"jsonrpc":"2.0","result":{"outcome":"selected"}})"));
}

// Every permission request of a turn gets its own number, so an answer kept
// for the first never approves the second.
TEST_F(AcpTest, PermissionIdsAreNeverReusedWithinATurn) {
  // The first request is denied, which the adapter logs as cancelled. The second request must then
  // arrive as permission-1, and stopping at that point leaves request 101 unanswered.
  env_["STANDIN_PERMISSIONS"] = "2";
  once([this] { return !conv_.pending.empty(); },
       [this] { test::store_answer(dir_, conv_.id, 1, "1/permission-0", R"({"kind":"decision","accept":false})"); });
  std::optional<std::string> second;
  auto first_tick = clock_.on_tick;
  // Wraps the hook that once installed, since calling once again would replace it.
  clock_.on_tick = [&, first_tick] {
    first_tick();
    if (!second && log_has(R"("outcome":"cancelled")") && !conv_.pending.empty()) {
      second = conv_.pending[0].id;
      stop_ = true;
    }
  };
  auto r = run("permission");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(second, "1/permission-1");
  EXPECT_EQ(conv_.status, "cancelled");
  EXPECT_EQ(standin_log().find(R"("id":101,"jsonrpc":"2.0","result")"), std::string::npos);
}

// An answer of kind "answers" ends the turn with an error instead of being sent.
TEST_F(AcpTest, QuestionAnswersAreRefused) {
  once([this] { return !conv_.pending.empty(); },
       [this] {
         test::store_answer(dir_, conv_.id, 1, conv_.pending[0].id, R"({"kind":"answers","answers":{"q":"a"}})");
       });
  auto r = run("permission");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "ACP permission requests do not accept question answers");
}

// A stored answer for a request the adapter does not have open ends the turn.
TEST_F(AcpTest, AnswerForARequestNoLongerOpen) {
  // The pending request and its stored answer exist, but the adapter in the "hang" scenario never
  // opened that request.
  conv_.pending.push_back({"1/permission-7", "command", nullptr});
  test::store_answer(dir_, conv_.id, 1, "1/permission-7", R"({"kind":"decision","accept":true})");
  auto r = run("hang");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "This ACP request is no longer active");
}

// A completion update alone ends the turn, with no response to the prompt.
TEST_F(AcpTest, CompletionUpdateEndsATurnWhosePromptIsNeverAnswered) {
  auto r = run("late-response");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(conv_.status, "completed");
}

// Each case rebuilds the fixture and resets the clock and stop flag. It also removes the log, so
// log_has sees only this run's prompt.
TEST_F(AcpTest, EndsOfAHangingTurn) {
  struct AcpCase {
    const char* name;
    std::function<void(AcpTest&)> trigger;
    const char* status;
  };
  const std::vector<AcpCase> cases = {
      {"stop flag", [](AcpTest& t) { t.stop_ = true; }, "cancelled"},
      {"cancelled in the store", [](AcpTest& t) { test::mark_cancelled(t.dir_, t.conv_.id); }, "cancelled"},
      {"thirty minutes", [](AcpTest& t) { t.clock_.offset = 1800s; }, "timedOut"},
  };
  for (const auto& c : cases) {
    SetUp();
    // Also drops the previous case's hook and offset.
    clock_ = {};
    stop_ = false;
    std::filesystem::remove(log_path());
    once([this] { return log_has("session/prompt"); }, [this, &c] { c.trigger(*this); });
    auto r = run("hang");
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(conv_.status, c.status) << c.name;
  }
}

TEST_F(AcpTest, TheAdapterGroupIsKilledWhole) {
  const auto pid_file = tmp_.path() / "grandchild.pid";
  env_["STANDIN_PID_FILE"] = pid_file.string();
  // Waits until the grandchild has written its pid, then stops. expect_gone checks that the
  // grandchild died along with the adapter.
  once([&] { return test::pid_in_file(pid_file).has_value(); }, [this] { stop_ = true; });
  auto r = run("grandchild");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  expect_gone(pid_file);
}

TEST_F(AcpTest, AChattyStandardErrorCannotStallTheTurn) {
  // A child whose stderr pipe is never read blocks once the pipe fills, so completing the turn
  // shows stderr is drained.
  env_["STANDIN_STDERR_BYTES"] = std::to_string(4 * 1024 * 1024);
  auto r = run("flood-stderr");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(conv_.status, "completed");
}

TEST_F(AcpTest, StoredTextsAreRedacted) {
  test::ScopedEnv secret("VENDOR_SECRET", "v3ry-s3cret-v4lue");
  env_["STANDIN_MESSAGE"] = "the key v3ry-s3cret-v4lue is set";
  env_["STANDIN_DELTAS"] = "4";
  auto r = run("complete");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The secret's value is masked in the item text and is absent from the stored record.
  EXPECT_EQ(conversation_find_item(conv_, "1/acp-message")->text, "the key [REDACTED] is set");
  EXPECT_EQ(row().record.find("v3ry-s3cret"), std::string::npos);
}

// A long streamed message is saved a few times, not once per chunk.
TEST_F(AcpTest, ProgressIsSavedAtMostEveryInterval) {
  // The trigger inserts one row per UPDATE of conversations, counting the saves.
  test::store_exec(dir_,
                   "CREATE TABLE saves(n INTEGER); CREATE TRIGGER count_saves AFTER UPDATE ON conversations "
                   "BEGIN INSERT INTO saves VALUES(1); END;");
  env_["STANDIN_MESSAGE_BYTES"] = "262144";
  env_["STANDIN_DELTAS"] = "4096";
  const auto started = std::chrono::steady_clock::now();
  auto r = run("complete");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(conversation_find_item(conv_, "1/acp-message")->text.size(), 262144u);
  TaskStore store = std::move(task_store_open_at(dir_)).value();
  auto count = Statement::prepare(store.get(), "SELECT count(*) FROM saves");
  ASSERT_TRUE(count->step().ok());
  // The bound is two saves plus one per 150 ms elapsed. For example, a 600 ms run allows 6 saves
  // for 4096 chunks.
  EXPECT_LE(count->column_int64(0), 2 + elapsed / 150ms);
}

TEST_F(AcpTest, LinesOfTheAdapterOutput) {
  // The 8 bytes subtracted are the wrapper {"x":" and "}, making the line exactly 2 MiB.
  const std::string two_mib = R"({"x":")" + std::string(2097152 - 8, 'a') + R"("})";
  ASSERT_EQ(two_mib.size(), 2097152u);
  const std::string done = R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"turn_complete"}}})";
  const std::string init = R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n";
  struct AcpCase {
    std::string output;
    const char* error;
  };
  // Lines that are not JSON objects are skipped. One byte over 2 MiB fails, and an error with no
  // message reads as unknown error. A session id of 256 bytes is accepted, but an empty one or one
  // of 257 bytes is not.
  const std::vector<AcpCase> cases = {
      {"starting adapter\n42\n\n[1,2]\n" + two_mib + "\n" + done + "\n", nullptr},
      {two_mib + "a\n" + done + "\n", "ACP message exceeds 2 MiB"},
      {"\xff\xfe\n" + done + "\n", "ACP output is not UTF-8"},
      {"", "ACP agent closed stdout"},
      {done, nullptr},  // a last line without a line feed still counts
      // Responses, matched to the requests by their ids 1, 2 and 3.
      {R"({"jsonrpc":"2.0","id":1,"error":{"message":"bad version"}})" "\n", "ACP initialize failed: bad version"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})" "\n", "ACP initialize failed: unknown error"},
      {init + R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n", "ACP did not return sessionId"},
      {init + R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":""}})" "\n", "ACP returned an invalid sessionId"},
      {init + R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":")" + std::string(257, 's') + "\"}}\n",
       "ACP returned an invalid sessionId"},
      {init + R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":")" + std::string(256, 's') + "\"}}\n" +
           R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":null}})" "\n",
       nullptr},
      {init + R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"s"}})" "\n" +
           R"({"jsonrpc":"2.0","id":3,"error":{"message":"overloaded"}})" "\n",
       "ACP session/prompt failed: overloaded"},
  };
  for (const auto& c : cases) {
    SetUp();
    const auto file = tmp_.write("out.txt", c.output);
    env_["OUT_FILE"] = file.string();
    auto r = [&] {
      ChildCommand cmd("/bin/sh");
      // cat replays the scripted output. exec cat then keeps reading the client's requests until
      // stdin closes.
      cmd.arg("-c").arg("cat \"$OUT_FILE\"; exec cat >/dev/null").env_set("OUT_FILE", file.string());
      auto conn = acp_spawn_adapter(cmd, worktree_.string());
      if (!conn.ok()) return Status(std::move(conn).error());
      Status s = acp_start_turn(*conn, conv_, "p");
      if (s.ok()) s = acp_run_turn_loop(*conn, conv_, stop_, *context_, clock_.clock());
      acp_connection_close(*conn);
      return s;
    }();
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(conv_.status, "completed");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(AcpMessages, CancelNotification) {
  EXPECT_EQ(acp_cancel_notification("s-1").dump(),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-1"}})");
}

// Messages fed as JSON values to a connection that has no process behind it.
class AcpMessagesTest : public ::testing::Test {
 protected:
  // A pid of -1 and empty descriptors give a connection with no process behind it.
  AcpMessagesTest() : conn_(ChildProcess(-1, UniqueFd(), UniqueFd(), UniqueFd())) {
    conv_.id = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    // Turn 2 makes every item and request id start with "2/".
    conv_.turn = 2;
    conv_.status = "running";
  }
  Status feed(const json& m) { return acp_handle_message(conn_, conv_, m); }
  static json update(json body) {
    return json{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"update", std::move(body)}}}};
  }
  AcpConnection conn_;
  Conversation conv_;
};

// A tool_call creates item 2/c1 with the secret masked in its title and its content stored as JSON
// text. A bare tool_call_update resets the title to "Tool", the detail to "null" and the status to
// "running". A tool_call without an id becomes 2/tool. An empty thought chunk creates no message,
// and a plan changes nothing.
TEST_F(AcpMessagesTest, UpdatesAndRequests) {
  test::ScopedEnv secret("ACP_TEST_TOKEN", "tok-123456789");
  ASSERT_TRUE(feed(update({{"sessionUpdate", "tool_call"}, {"toolCallId", "c1"}, {"title", "cat tok-123456789"},
                           {"status", "pending"}, {"content", {{"a", 1}}}})).ok());
  EXPECT_EQ(*conversation_find_item(conv_, "2/c1"),
            (ConversationItem{"2/c1", "toolCall", "cat [REDACTED]", R"({"a":1})", "pending"}));
  ASSERT_TRUE(feed(update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c1"}})).ok());
  EXPECT_EQ(*conversation_find_item(conv_, "2/c1"), (ConversationItem{"2/c1", "toolCall", "Tool", "null", "running"}));
  ASSERT_TRUE(feed(update({{"sessionUpdate", "tool_call"}})).ok());
  EXPECT_NE(conversation_find_item(conv_, "2/tool"), nullptr);
  ASSERT_TRUE(feed(update({{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"text", ""}}}})).ok());
  EXPECT_EQ(conversation_find_item(conv_, "2/acp-message"), nullptr);
  ASSERT_TRUE(feed(update({{"sessionUpdate", "plan"}})).ok());
  ASSERT_TRUE(feed(json{{"jsonrpc", "2.0"}, {"id", 5}, {"result", {{"stopReason", "end_turn"}}}}).ok());
  EXPECT_EQ(conv_.status, "running");  // a response to nothing this side asked

  const json options = json::array({{{"optionId", "ok"}}});
  // A string request id is kept as given. conn_.permissions pairs local index 0 with the adapter
  // id "r9".
  ASSERT_TRUE(feed(json{{"jsonrpc", "2.0"}, {"id", "r9"}, {"method", "session/request_permission"},
                        {"params", {{"options", options}}}}).ok());
  ASSERT_EQ(conv_.pending.size(), 1u);
  EXPECT_EQ(conv_.pending[0], (PendingRequest{"2/permission-0", "command", options}));
  EXPECT_EQ(conv_.status, "waiting");
  EXPECT_EQ(conn_.permissions.at(0).second, "r9");
  // Options of 262144 characters exceed the review limit, and the handler returns an error.
  auto big = feed(json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/request_permission"},
                       {"params", {{"options", std::string(262144, 'o')}}}});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "ACP permission request exceeds the review limit");

  // Completion clears the pending requests along with setting the status.
  ASSERT_TRUE(feed(update({{"sessionUpdate", "prompt_complete"}})).ok());
  EXPECT_EQ(conv_.status, "completed");
  EXPECT_TRUE(conv_.pending.empty());
  // Nothing arriving after the final status changes the turn.
  ASSERT_TRUE(feed(update({{"sessionUpdate", "tool_call"}, {"toolCallId", "late"}})).ok());
  EXPECT_EQ(conversation_find_item(conv_, "2/late"), nullptr);
}

}  // namespace
}  // namespace qh
