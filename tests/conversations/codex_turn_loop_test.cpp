#include "conversations/codex_turn_loop.h"

#include <gtest/gtest.h>

#include "conversations/turn_fixture.h"
#include "process_group/child_command.h"
#include "support/scoped_env.h"
#include "support/build_paths.h"

namespace qh {
namespace {

using namespace std::chrono_literals;

class CodexLoopTest : public test::TurnFixture {
 protected:
  const char* agent() const override { return "codex"; }
  void SetUp() override {
    TurnFixture::SetUp();
    state_ = std::move(codex_begin_turn(conv_, "the prompt")).value();
  }
  ChildCommand command(const std::string& scenario) {
    ChildCommand cmd(qh::test::codex_standin());
    cmd.arg("app-server").arg("--stdio").current_dir(worktree_);
    cmd.env_set("STANDIN_SCENARIO", scenario).env_set("STANDIN_LOG", log_path());
    for (const auto& [k, v] : env_) cmd.env_set(k, v);
    return cmd;
  }
  Status run(const std::string& scenario) {
    ChildCommand cmd = command(scenario);
    return codex_run_turn_loop(cmd, state_, stop_, *context_, clock_.clock());
  }
  // Runs `fn` once, at the first tick after the turn is confirmed.
  void once_turn_confirmed(std::function<void()> fn) {
    clock_.on_tick = [this, fn, done = false]() mutable {
      if (!done && state_.conversation.provider_turn_id) {
        done = true;
        fn();
      }
    };
  }

  CodexTurnState state_;
  test::JumpingClock clock_;
  std::map<std::string, std::string> env_;
};

TEST_F(CodexLoopTest, CompletesATurnAndSavesIt) {
  env_["STANDIN_MESSAGE"] = "All done.";
  auto r = run("complete");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const Conversation& c = state_.conversation;
  EXPECT_EQ(c.status, "completed");
  EXPECT_EQ(c.thread_id, "0b7d1e5e-3f1a-4c2b-9a6e-2f4d8c1b7a90");
  EXPECT_EQ(c.provider_turn_id, "turn-1");
  ASSERT_NE(conversation_find_item(c, "1/msg-1"), nullptr);
  EXPECT_EQ(conversation_find_item(c, "1/msg-1")->text, "All done.");
  EXPECT_EQ(conversation_find_item(c, "1/cmd-1")->status, "completed · exit 0");
  // Every message is one compact line without "jsonrpc".
  const std::string log = standin_log();
  EXPECT_EQ(log.find("jsonrpc"), std::string::npos);
  EXPECT_NE(log.find(R"("method":"turn/start")"), std::string::npos);
}

// The app-server writes the whole turn up to turn/completed and exits; the
// loop sees the exit with most of it unread. What it wrote is read before
// its exit is judged.
TEST_F(CodexLoopTest, OutputWrittenBeforeAnExitIsRead) {
  env_["STANDIN_MESSAGE_BYTES"] = "250000";
  env_["STANDIN_DELTAS"] = "4000";
  const auto pid_file = tmp_.path() / "standin.pid";
  env_["STANDIN_PID_FILE"] = pid_file.string();
  once_turn_confirmed([&] {
    std::optional<pid_t> pid;
    ASSERT_TRUE(test::wait_until([&] { return (pid = test::pid_in_file(pid_file)).has_value(); }, 10s));
    ASSERT_TRUE(test::wait_until([&] { return !test::process_alive(*pid); }, 10s));
  });
  auto r = run("complete-exit");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(state_.conversation.status, "completed");
  EXPECT_EQ(conversation_find_item(state_.conversation, "1/msg-1")->text.size(), 250000u);
}

TEST_F(CodexLoopTest, StartLimit) {
  clock_.on_tick = [this] { clock_.offset += 5s; };
  auto r = run("silent");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Codex app-server did not start a turn within 60 seconds; check its installed version, login and "
            "integrations");
}

// turn/started names the turn while the turn/start response never comes:
// the start limit no longer applies, and the turn can still be interrupted.
TEST_F(CodexLoopTest, TurnStartedDisarmsTheStartLimit) {
  once_turn_confirmed([this] {
    clock_.offset = 61s;
    test::mark_cancelled(dir_, conv_.id);
  });
  auto r = run("late-response");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(state_.conversation.status, "cancelled");
  EXPECT_EQ(state_.phase, CodexPhase::TurnRequested);
  EXPECT_NE(standin_log().find(R"("method":"turn/interrupt")"), std::string::npos);
}

TEST_F(CodexLoopTest, TurnLimitInterruptsAndEndsTimedOut) {
  once_turn_confirmed([this] { clock_.offset = 1801s; });
  auto r = run("hang");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(state_.conversation.status, "timedOut");
  EXPECT_EQ(state_.conversation.error, "This turn exceeded its 30-minute limit");
  EXPECT_NE(standin_log().find(R"("method":"turn/interrupt")"), std::string::npos);
}

TEST_F(CodexLoopTest, CancellationInTheStoreInterrupts) {
  once_turn_confirmed([this] { test::mark_cancelled(dir_, conv_.id); });
  auto r = run("hang");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The app-server says "interrupted"; the turn was cancelled.
  EXPECT_EQ(state_.conversation.status, "cancelled");
  EXPECT_NE(standin_log().find(R"({"id":4,"method":"turn/interrupt","params":{"threadId":)"), std::string::npos);
}

TEST_F(CodexLoopTest, StopFlagBeforeTheTurnIsKnownEndsAfterTheGrace) {
  clock_.on_tick = [this] {
    stop_ = true;
    clock_.offset += 1s;
  };
  auto r = run("silent");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(state_.conversation.status, "cancelled");
  EXPECT_EQ(standin_log().find("turn/interrupt"), std::string::npos);
}

TEST_F(CodexLoopTest, AnswerFromTheStoreIsDelivered) {
  // A row for a request that is not pending is never read: it would not decode.
  test::store_answer(dir_, conv_.id, 1, "not-pending", R"({"kind":"bogus"})");
  // Once the answer is stored, every pass finds a store poll due, the pass
  // after turn/completed included.
  clock_.on_tick = [this, answered = false]() mutable {
    if (answered) {
      clock_.offset += kTurnPollInterval + 50ms;
      return;
    }
    if (state_.conversation.pending.empty()) return;
    answered = true;
    test::store_answer(dir_, conv_.id, 1, state_.conversation.pending[0].id,
                       R"({"kind":"answers","answers":{"q1":"yes"}})");
  };
  auto r = run("question");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(state_.conversation.status, "completed");
  EXPECT_NE(standin_log().find(R"({"id":"q-1","result":{"answers":{"q1":{"answers":["yes"]}}}})"), std::string::npos);
  // Progress was saved while the turn ran; the turn's end is the caller's to save.
  EXPECT_EQ(row().status, "running");
}

TEST_F(CodexLoopTest, EarlyExitCarriesRedactedDiagnostics) {
  test::ScopedEnv secret("SERVICE_API_KEY", "abcdef123456");
  env_["STANDIN_STDERR_TEXT"] = "key abcdef123456 " + std::string(5000, 'z');
  auto r = run("exit-early");
  ASSERT_FALSE(r.ok());
  const std::string& m = r.error().message();
  const std::string head = "Codex app-server exited before completing this turn (exit status: 3): ";
  ASSERT_EQ(m.rfind(head, 0), 0u) << m.substr(0, 200);
  EXPECT_EQ(m.substr(head.size(), 15), "key [REDACTED] ");
  EXPECT_EQ(m.size(), head.size() + 4096);
}

// The app-server closes its input and exits: the next write fails, and the
// turn still ends with why it exited, not with the write's error.
TEST_F(CodexLoopTest, ExitAfterClosingItsInput) {
  ChildCommand cmd("/bin/sh");
  cmd.arg("-c").arg("read -r line; exec 0<&-; echo '{\"id\":1,\"result\":{}}'; echo 'not logged in' >&2; exit 4");
  auto r = codex_run_turn_loop(cmd, state_, stop_, *context_, clock_.clock());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Codex app-server exited before completing this turn (exit status: 4): not logged in");
}

TEST_F(CodexLoopTest, DiagnosticsFloodEndsTheTurn) {
  env_["STANDIN_STDERR_BYTES"] = std::to_string(2 * 1024 * 1024 + 4096);
  auto r = run("flood-stderr");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Codex app-server output exceeded its limit");
}

// What the app-server prints, framed in lines: a program that prints a file
// and then reads its input until it is killed, or exits once it has read the
// first message (exiting before that would make the write fail first).
TEST_F(CodexLoopTest, OutputLines) {
  const std::string refused = R"({"id":1,"error":{"message":"no"}})";
  struct CodexTurnLoopCase {
    const char* name;
    std::string output;
    bool exit_after;
    const char* error;  // the error, or its beginning when it ends with "…"
  };
  const std::vector<CodexTurnLoopCase> cases = {
      {"blank lines skipped", " \t\r\f\n\n" + refused + "\n", false, "Codex app-server rejected a request: no"},
      {"a line that is not JSON", "codex starting\n", false, "…"},
      {"a final line without a line feed", refused, true,
       "Codex app-server exited before completing this turn (exit status: 0): …"},
      {"a line over 2 MiB", std::string(2 * 1024 * 1024 + 1, 'x'), false, "Codex app-server output exceeded its limit"},
  };
  for (const auto& c : cases) {
    SetUp();
    const auto file = tmp_.write("out.txt", c.output);
    ChildCommand cmd("/bin/sh");
    cmd.arg("-c").arg(c.exit_after ? "cat \"$OUT_FILE\"; read -r line" : "cat \"$OUT_FILE\"; exec cat >/dev/null");
    cmd.env_set("OUT_FILE", file.string());
    auto r = codex_run_turn_loop(cmd, state_, stop_, *context_, clock_.clock());
    ASSERT_FALSE(r.ok()) << c.name;
    const std::string expected = c.error;
    if (expected == "…") {
      // The JSON reader's own message.
      EXPECT_EQ(r.error().message().find("Codex"), std::string::npos) << c.name << ": " << r.error().message();
    } else if (expected.ends_with("…")) {
      const std::string head = expected.substr(0, expected.size() - std::string("…").size());
      EXPECT_EQ(r.error().message(), head) << c.name;
    } else {
      EXPECT_EQ(r.error().message(), expected) << c.name;
    }
  }
}

TEST_F(CodexLoopTest, NothingOfTheAppServerOutlivesTheLoop) {
  const auto pid_file = tmp_.path() / "grandchild.pid";
  env_["STANDIN_PID_FILE"] = pid_file.string();
  once_turn_confirmed([this, pid_file] {
    EXPECT_TRUE(test::wait_until([&] { return test::pid_in_file(pid_file).has_value(); }, 60s));
    stop_ = true;
  });
  auto r = run("grandchild");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(state_.conversation.status, "cancelled");
  expect_gone(pid_file);
}

}  // namespace
}  // namespace qh
