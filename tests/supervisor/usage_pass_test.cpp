/*
 * Tests the periodic usage pass a supervisor runs over the active agent's session. A pure table
 * fixes when a checkpoint request is due from the context percentage and the last mark. The
 * fixture writes a one-line claude session whose reply sets the context tokens. A pass then queues
 * a steering request, stores a per-session checkpoint mark and records spend in cost.jsonl, or
 * returns a notice when the session cap is reached. Each test shows which steps still run when one
 * of the stored files is corrupt.
 */
#include "supervisor/usage_pass.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "adapters/agent_fixture.h"
#include "adapters/shared/claude_sessions.h"
#include "core/clock.h"
#include "core/data_home.h"
#include "steering/steering_queue.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

TEST(CheckpointThresholds, WhenARequestIsDue) {
  const uint64_t now = 1'000'000;
  struct UsagePassCase {
    const char* name;
    std::optional<float> pct;
    std::optional<CheckpointMark> mark;
    bool due;
  };
  // Without a mark, 80% is enough. With a mark, usage must be at least 10 points above it and the
  // mark at least 15 minutes old (900 s counts). A future mark counts as elapsed zero, and usage
  // under the mark is never due.
  const std::vector<UsagePassCase> cases = {
      {"no context window known", std::nullopt, std::nullopt, false},
      {"just below", 79.9f, std::nullopt, false},
      {"first time at 80", 80.0f, std::nullopt, true},
      {"mark 20 min ago, 9 points more", 89.0f, CheckpointMark{80, now - 1200}, false},
      {"mark 20 min ago, 10 points more", 90.0f, CheckpointMark{80, now - 1200}, true},
      {"mark 10 min ago, 15 points more", 95.0f, CheckpointMark{80, now - 600}, false},
      {"mark exactly 15 min ago", 90.0f, CheckpointMark{80, now - 900}, true},
      {"mark in the future counts as now", 99.0f, CheckpointMark{80, now + 5000}, false},
      {"usage fell back below the mark", 85.0f, CheckpointMark{90, now - 5000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkpoint_request_due(c.pct, c.mark, now), c.due);
  }
}

class UsagePassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.set_env("QUILLHART_HOME", (home.root() / "qh").string());
    home.set_env("CLAUDE_CONFIG_DIR", (home.root() / "claude").string());
    fs::create_directories(home.workspace());
    install = home.install(home.root() / "claude", home.standin("claude"));
  }

  // A claude session whose last reply fills `context` tokens of a 200,000
  // window.
  void write_session(uint64_t context) {
    // Only input_tokens varies and the cache fields are zero, so the context is the given count;
    // 160,000 of 200,000 is 80%.
    const std::string line = fmt::format(
        R"({{"type":"assistant","sessionId":"sess-1","cwd":"{}","message":{{"id":"m1","role":"assistant","model":"claude-sonnet-4-5","content":[{{"type":"text","text":"ok"}}],"usage":{{"input_tokens":{},"output_tokens":10,"cache_read_input_tokens":0,"cache_creation_input_tokens":0}}}}}})",
        home.workspace().string(), context);
    const fs::path dir = home.root() / "claude" / "projects" / encode_claude_project_dir(home.workspace());
    fs::create_directories(dir);
    std::ofstream(dir / "sess-1.jsonl") << line << "\n";
  }

  // Clears err so each pass's messages can be checked alone, and names this test process as the
  // agent's pid.
  std::optional<GuardNotice> pass() {
    err.str("");
    return supervisor_usage_check(quillhart_home_dir(), AgentKind::Claude, install, static_cast<uint32_t>(::getpid()),
                                  home.workspace(), err);
  }

  test::AgentHome home;
  AgentInstall install;
  std::ostringstream err;
};

TEST_F(UsagePassTest, AContextAt80PercentQueuesOneCheckpointRequest) {
  write_session(160'000);
  EXPECT_FALSE(pass().has_value());
  EXPECT_EQ(err.str(), "");
  auto queued = steering_queue_list(home.workspace(), std::nullopt);
  ASSERT_TRUE(queued.ok());
  ASSERT_EQ(queued->size(), 1u);
  const auto stem = checkpoint_identity_for_session(home.workspace(), AgentKind::Claude, "sess-1");
  // The request is queued under the session's checkpoint identity, and the mark stores 80.
  EXPECT_EQ(queued->front().session, *stem);
  EXPECT_NE(queued->front().text.find("quillhart-checkpoint"), std::string::npos);
  auto state = load_checkpoint_state(home.workspace());
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->at(*stem).pct, 80.0f);

  // The mark now says 80, and 80% is not 10 points above it, so nothing new is queued.
  EXPECT_FALSE(pass().has_value());  // the same usage asks nothing more
  EXPECT_EQ(steering_queue_list(home.workspace(), std::nullopt)->size(), 1u);
  // The spend was recorded.
  EXPECT_TRUE(fs::exists(home.workspace() / ".quillhart" / "cost.jsonl"));
}

TEST_F(UsagePassTest, ARefusedRequestLeavesNoMarkAndTheCostStepStillRuns) {
  // 85% is due, but the steering queue file cannot be parsed, so queuing fails.
  write_session(170'000);
  fs::create_directories(home.workspace() / ".quillhart");
  std::ofstream(home.workspace() / ".quillhart" / "steering.json") << "not json";
  EXPECT_FALSE(pass().has_value());
  EXPECT_EQ(err.str().rfind("quillhart: checkpoint request failed: invalid steering queue", 0), 0u) << err.str();
  auto state = load_checkpoint_state(home.workspace());
  ASSERT_TRUE(state.ok());
  // No mark is stored when the request could not be queued.
  EXPECT_TRUE(state->empty());
  EXPECT_TRUE(fs::exists(home.workspace() / ".quillhart" / "cost.jsonl"));
}

TEST_F(UsagePassTest, ACorruptStateFileIsReportedAndTheCapStillEnforced) {
  // 5,000,000 tokens of input: $15, the session cap; the pass pauses the
  // process it is given, so it is given a child that can be stopped.
  write_session(5'000'000);
  fs::create_directories(home.workspace() / ".quillhart");
  std::ofstream(home.workspace() / ".quillhart" / "checkpoint-state.json") << "[1";
  // The child only sleeps in pause() until it is killed with SIGKILL and reaped after the pass.
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  err.str("");
  auto notice = supervisor_usage_check(quillhart_home_dir(), AgentKind::Claude, install, static_cast<uint32_t>(child),
                                       home.workspace(), err);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The corrupt state file is reported, yet the pass still returns the cap notice.
  EXPECT_NE(err.str().find("corrupt checkpoint state at"), std::string::npos) << err.str();
  ASSERT_TRUE(notice.has_value());
  EXPECT_NE(notice->text.find("session cap is $15.00"), std::string::npos) << notice->text;
}

TEST_F(UsagePassTest, NoSessionNoPass) {
  // With no session file the pass does nothing and creates no .quillhart directory.
  EXPECT_FALSE(pass().has_value());
  EXPECT_FALSE(fs::exists(home.workspace() / ".quillhart"));
}

}  // namespace
}  // namespace qh
