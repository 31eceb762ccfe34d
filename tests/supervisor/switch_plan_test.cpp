#include "supervisor/switch_plan.h"

#include <gtest/gtest.h>

#include <sstream>

#include "adapters/agent_fixture.h"
#include "adapters/shared/claude_sessions.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// The session id is the agent's name, and the time is given as seconds plus nanoseconds.
HandoffSource at(AgentKind agent, int64_t secs, uint32_t nanos = 0) {
  HandoffSource s;
  s.agent = agent;
  s.session.id = std::string(agent_kind_name(agent));
  s.session.updated_at = SessionTime{secs, nanos};
  return s;
}

TEST(HandoffSourceChoice, NewestWinsAndTheLaterAgentOnATie) {
  EXPECT_FALSE(newest_handoff_source({}).has_value());
  // Equal times go to the later candidate; five nanoseconds break the next tie; otherwise list
  // order does not matter, as Codex at 11 beats Pi listed after it.
  EXPECT_EQ(newest_handoff_source({at(AgentKind::Claude, 10), at(AgentKind::Codex, 10)})->agent, AgentKind::Codex);
  EXPECT_EQ(newest_handoff_source({at(AgentKind::Claude, 10, 5), at(AgentKind::Codex, 10)})->agent,
            AgentKind::Claude);
  EXPECT_EQ(newest_handoff_source({at(AgentKind::Claude, 9), at(AgentKind::Codex, 11), at(AgentKind::Pi, 10)})->agent,
            AgentKind::Codex);
}

class SwitchPlanTest : public ::testing::Test {
 protected:
  // No agent is installed by default; each test installs the ones it needs.
  void SetUp() override {
    home.without_agents();
  }
  void install_claude() {
    const fs::path cfg = home.install_store("claude");
    home.set_env("CLAUDE_CONFIG_DIR", cfg.string());
    // The fixture's own session of the workspace is its newest.
    test::set_mtime(cfg / "projects" / encode_claude_project_dir(home.workspace()) / "sess-main.jsonl", 2000000000);
    home.set_env("QUILLHART_CLAUDE_BIN", home.standin("claude").string());
  }
  void install_goose() {
    const fs::path cfg = home.install_store("goose");
    const fs::path bin =
        home.standin("goose", {{"STANDIN_SESSION_LIST", (cfg / "session-list.json").string()}});
    home.set_env("QUILLHART_GOOSE_BIN", bin.string());
  }

  test::AgentHome home;
  std::ostringstream err;
};

TEST_F(SwitchPlanTest, SourceErrors) {
  // With no agent named and none installed, the error points to starting a session first.
  auto none = resolve_handoff_source(home.data_home(), std::nullopt, home.workspace());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no agent has a session in " + home.workspace().string() +
                                        "; start one with `quillhart run <agent>`");
  auto not_installed = resolve_handoff_source(home.data_home(), AgentKind::Codex, home.workspace());
  ASSERT_FALSE(not_installed.ok());
  EXPECT_EQ(not_installed.error().message(), "codex is not installed");
  install_claude();
  // Claude is installed, but asking for the root instead of the workspace finds no session there.
  auto no_session = resolve_handoff_source(home.data_home(), AgentKind::Claude, home.root());
  ASSERT_FALSE(no_session.ok());
  EXPECT_EQ(no_session.error().message(), "claude has no session for " + home.root().string());
}

TEST_F(SwitchPlanTest, SameAgentResumesItsOwnSessionWithTheNote) {
  install_claude();
  auto plan = prepare_switch(home.data_home(), AgentKind::Claude, AgentKind::Claude, home.workspace(), std::string("N"),
                             false, err);
  ASSERT_TRUE(plan.ok()) << plan.error().to_string();
  // Same agent: the note is appended to the agent's own resume form, e.g. --resume sess-main N.
  EXPECT_EQ(plan->argv, (std::vector<std::string>{plan->install->binary_path.string(), "--resume", "sess-main", "N"}));
  EXPECT_EQ(err.str(), "");
  // No .quillhart directory is created, so no handoff file is written for a same-agent switch.
  EXPECT_FALSE(fs::exists(home.workspace() / ".quillhart"));
}

TEST_F(SwitchPlanTest, AgentsWhoseResumeDropsThePromptGetTheNoteToPaste) {
  install_goose();
  auto plan = prepare_switch(home.data_home(), AgentKind::Goose, AgentKind::Goose, home.workspace(), std::string("N"),
                             false, err);
  ASSERT_TRUE(plan.ok()) << plan.error().to_string();
  // Goose's resume form ignores a prompt, so the note is printed to err for the user to paste.
  EXPECT_EQ(err.str(), "After native setup, paste this note into goose:\nN\n\n");
  // The resume form is binary, session, --resume, --session-id, id, so the id at index 4 is also
  // last and no note follows it.
  EXPECT_EQ(plan->argv.back(), plan->argv[4]);  // session --resume --session-id I, no note
}

TEST_F(SwitchPlanTest, AnotherAgentGetsAHandoffAndTheTakeoverPrompt) {
  install_claude();
  home.set_env("QUILLHART_CODEX_BIN", home.standin("codex").string());
  auto plan =
      prepare_switch(home.data_home(), AgentKind::Claude, AgentKind::Codex, home.workspace(), std::nullopt, false, err);
  ASSERT_TRUE(plan.ok()) << plan.error().to_string();
  EXPECT_EQ(plan->agent, AgentKind::Codex);
  ASSERT_EQ(plan->argv.size(), 2u);
  // Binary plus one prompt argument that names a handoff file under .quillhart.
  EXPECT_NE(plan->argv[1].find(".quillhart/handoff-"), std::string::npos) << plan->argv[1];
  EXPECT_TRUE(fs::exists(home.workspace() / ".quillhart" / "handoff.md"));

  auto missing =
      prepare_switch(home.data_home(), AgentKind::Claude, AgentKind::Pi, home.workspace(), std::nullopt, false, err);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "pi is not installed");
  auto gone =
      prepare_switch(home.data_home(), AgentKind::Grok, AgentKind::Codex, home.workspace(), std::nullopt, false, err);
  ASSERT_FALSE(gone.ok());
  // The source is checked too: a named source agent that is not installed gets its own message.
  EXPECT_EQ(gone.error().message(), "the active source agent grok is no longer installed");
}

}  // namespace
}  // namespace qh
