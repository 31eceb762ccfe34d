/*
 * Checks the argument vectors that launch each agent kind in four forms: a fresh start, a start
 * with a first prompt, a resume of a session, and a resume with a prompt. One table fixes all four
 * forms per agent. The answers of the two "drops the prompt" predicates are not listed; they are
 * derived by comparing forms. A second test shows that the hermes kind launches only the ssh
 * binary through the ordinary builders, and that its lane builder composes the remote command
 * line.
 */
#include "supervisor/agent_launch_argv.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qh {
namespace {

using V = std::vector<std::string>;

TEST(AgentLaunchArgv, InteractiveAndResumeForms) {
  // "P" is the install's first field and opens every form, "X" is the prompt and "I" the session
  // id; a form equal to its prompt-less twin means that agent ignores the prompt there.
  struct Case {
    AgentKind agent;
    V fresh;      // no prompt
    V prompted;   // prompt X
    V resumed;    // session I, no prompt
    V resumed_x;  // session I, prompt X
  };
  const std::vector<Case> cases = {
      {AgentKind::Claude, {"P"}, {"P", "X"}, {"P", "--resume", "I"}, {"P", "--resume", "I", "X"}},
      {AgentKind::Codex, {"P"}, {"P", "X"}, {"P", "resume", "I"}, {"P", "resume", "I", "X"}},
      {AgentKind::OpenCode, {"P"}, {"P", "--prompt", "X"}, {"P", "--session", "I"},
       {"P", "--session", "I", "--prompt", "X"}},
      {AgentKind::Agy, {"P"}, {"P", "-i", "X"}, {"P", "--conversation", "I"},
       {"P", "--conversation", "I", "--prompt-interactive", "X"}},
      {AgentKind::Pi, {"P"}, {"P", "X"}, {"P", "--session", "I"}, {"P", "--session", "I", "X"}},
      {AgentKind::Goose, {"P"}, {"P", "run", "--interactive", "--text", "X"},
       {"P", "session", "--resume", "--session-id", "I"}, {"P", "session", "--resume", "--session-id", "I"}},
      {AgentKind::Copilot, {"P"}, {"P", "-i", "X"}, {"P", "--resume=I"}, {"P", "--resume=I", "--interactive", "X"}},
      {AgentKind::Muse, {"P"}, {"P", "--", "X"}, {"P", "resume", "I"}, {"P", "resume", "I"}},
      {AgentKind::Kilo, {"P"}, {"P", "--prompt", "X"}, {"P", "--session", "I"},
       {"P", "--session", "I", "--prompt", "X"}},
      {AgentKind::Kimi, {"P"}, {"P"}, {"P", "--session", "I"}, {"P", "--session", "I"}},
      {AgentKind::Grok, {"P"}, {"P", "--", "X"}, {"P", "--resume", "I"}, {"P", "--resume", "I", "--", "X"}},
  };
  test::TempDir tmp;
  // Only the first field shows up in the expected vectors; the temporary directory just gives the
  // install a real path.
  AgentInstall install{"P", "1", tmp.path(), "path"};
  for (const auto& c : cases) {
    SCOPED_TRACE(agent_kind_name(c.agent));
    EXPECT_EQ(agent_interactive_argv(c.agent, install, std::nullopt), c.fresh);
    EXPECT_EQ(agent_interactive_argv(c.agent, install, "X"), c.prompted);
    EXPECT_EQ(adapter_resume_argv(c.agent, install, "I", std::nullopt), c.resumed);
    EXPECT_EQ(adapter_resume_argv(c.agent, install, "I", "X"), c.resumed_x);
    // Derived rather than tabled, e.g. Goose's resumed_x equals resumed, so
    // resume_argv_drops_prompt(Goose) must be true; Kimi's prompted equals fresh, so its
    // interactive form drops the prompt too.
    EXPECT_EQ(resume_argv_drops_prompt(c.agent), c.resumed_x == c.resumed);
    EXPECT_EQ(interactive_argv_drops_prompt(c.agent), c.prompted == c.fresh);
  }
}

TEST(AgentLaunchArgv, HermesGoesThroughItsSshLane) {
  test::TempDir tmp;
  AgentInstall install{"/usr/bin/ssh", "1", tmp.path(), "hermes.toml"};
  // Both builders return the bare binary for hermes, ignoring prompt and session; the remote part
  // comes only from hermes_lane_argv.
  EXPECT_EQ(agent_interactive_argv(AgentKind::Hermes, install, "X"), V{"/usr/bin/ssh"});
  EXPECT_EQ(adapter_resume_argv(AgentKind::Hermes, install, "I", "X"), V{"/usr/bin/ssh"});
  SshLane lane{"me@box", "/srv/my app", "hermes"};
  // The directory is single-quoted because it holds a space, "-t" and "--" come before the host,
  // and with no extra arguments the remote command ends at "exec hermes".
  EXPECT_EQ(hermes_lane_argv("/usr/bin/ssh", lane, {}),
            (V{"/usr/bin/ssh", "-t", "--", "me@box", "cd '/srv/my app' && exec hermes"}));
  // Each extra argument is single-quoted separately after "exec hermes".
  EXPECT_EQ(hermes_lane_argv("/usr/bin/ssh", lane, {"--resume", "I"}),
            (V{"/usr/bin/ssh", "-t", "--", "me@box", "cd '/srv/my app' && exec hermes '--resume' 'I'"}));
}

}  // namespace
}  // namespace qh
