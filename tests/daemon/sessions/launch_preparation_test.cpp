// The per-agent command lines, the launches the daemon prepares for them,
// and the command a launch becomes.

#include "daemon/sessions/launch_preparation.h"

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/sessions/agent_argv.h"
#include "support/pty_sessions.h"

namespace qh {
namespace {

using Argv = std::vector<std::string>;

// Its first field shows up as argv[0] in every expected command line below.
const AgentInstall kInstall{"/opt/P", "1.0", "/cfg", "path"};

// Without a prompt, each agent gets the program alone. With one, the prompt is placed after that
// agent's flag, and Kimi drops it.
TEST(AgentArgv, InteractiveArgumentsPerAgent) {
  struct LaunchPreparationCase {
    AgentKind agent;
    Argv with_prompt;
  };
  const LaunchPreparationCase cases[] = {
      {AgentKind::Claude, {"/opt/P", "X"}},
      {AgentKind::Codex, {"/opt/P", "X"}},
      {AgentKind::OpenCode, {"/opt/P", "--prompt", "X"}},
      {AgentKind::Agy, {"/opt/P", "-i", "X"}},
      {AgentKind::Pi, {"/opt/P", "X"}},
      {AgentKind::Goose, {"/opt/P", "run", "--interactive", "--text", "X"}},
      {AgentKind::Copilot, {"/opt/P", "-i", "X"}},
      {AgentKind::Muse, {"/opt/P", "--", "X"}},
      {AgentKind::Kilo, {"/opt/P", "--prompt", "X"}},
      {AgentKind::Kimi, {"/opt/P"}},
      {AgentKind::Grok, {"/opt/P", "--", "X"}},
  };
  for (const LaunchPreparationCase& c : cases) {
    const auto name = agent_kind_name(c.agent);
    EXPECT_EQ(agent_interactive_argv(c.agent, kInstall, std::nullopt), Argv{"/opt/P"}) << name;
    EXPECT_EQ(agent_interactive_argv(c.agent, kInstall, std::string("X")), c.with_prompt) << name;
  }
}

// On resume, Goose, Muse and Kimi drop the prompt. Copilot adds --interactive before it, and Grok
// puts it after --.
TEST(AgentArgv, ResumeArgumentsPerAgent) {
  struct LaunchPreparationCase {
    AgentKind agent;
    Argv without_prompt;
    Argv with_prompt;
  };
  const LaunchPreparationCase cases[] = {
      {AgentKind::Claude, {"/opt/P", "--resume", "S1"}, {"/opt/P", "--resume", "S1", "X"}},
      {AgentKind::Codex, {"/opt/P", "resume", "S1"}, {"/opt/P", "resume", "S1", "X"}},
      {AgentKind::OpenCode, {"/opt/P", "--session", "S1"}, {"/opt/P", "--session", "S1", "--prompt", "X"}},
      {AgentKind::Agy,
       {"/opt/P", "--conversation", "S1"},
       {"/opt/P", "--conversation", "S1", "--prompt-interactive", "X"}},
      {AgentKind::Pi, {"/opt/P", "--session", "S1"}, {"/opt/P", "--session", "S1", "X"}},
      {AgentKind::Goose,
       {"/opt/P", "session", "--resume", "--session-id", "S1"},
       {"/opt/P", "session", "--resume", "--session-id", "S1"}},
      // One argument carrying the id, not two.
      {AgentKind::Copilot, {"/opt/P", "--resume=S1"}, {"/opt/P", "--resume=S1", "--interactive", "X"}},
      {AgentKind::Muse, {"/opt/P", "resume", "S1"}, {"/opt/P", "resume", "S1"}},
      {AgentKind::Kilo, {"/opt/P", "--session", "S1"}, {"/opt/P", "--session", "S1", "--prompt", "X"}},
      {AgentKind::Kimi, {"/opt/P", "--session", "S1"}, {"/opt/P", "--session", "S1"}},
      {AgentKind::Grok, {"/opt/P", "--resume", "S1"}, {"/opt/P", "--resume", "S1", "--", "X"}},
  };
  for (const LaunchPreparationCase& c : cases) {
    const auto name = agent_kind_name(c.agent);
    EXPECT_EQ(adapter_resume_argv(c.agent, kInstall, "S1", std::nullopt), c.without_prompt) << name;
    EXPECT_EQ(adapter_resume_argv(c.agent, kInstall, "S1", std::string("X")), c.with_prompt) << name;
  }
}

// The program is ssh, and the lane comes from the file named by the install's last field in its
// config directory. Without it, every command is plain ssh.
TEST(AgentArgv, HermesGoesOverItsLaneOrStartsPlain) {
  test::TempDir cfg;
  const AgentInstall hermes{"/usr/bin/ssh", "ssh box", cfg.path(), "hermes.toml"};
  // Without a lane there is nothing to resume over.
  EXPECT_EQ(agent_interactive_argv(AgentKind::Hermes, hermes, std::string("X")), Argv{"/usr/bin/ssh"});
  EXPECT_EQ(adapter_resume_argv(AgentKind::Hermes, hermes, "I", std::nullopt), Argv{"/usr/bin/ssh"});

  cfg.write("hermes.toml", "[ssh]\nhost = \"me@box\"\nremote_cwd = \"/srv/it's mine\"\nremote_command = \"hermes\"\n");
  // With a lane, the remote command changes into remote_cwd and execs the remote command. A single
  // quote in the path is written as '\'' inside single quotes, and the prompt is never passed.
  EXPECT_EQ(agent_interactive_argv(AgentKind::Hermes, hermes, std::string("X")),
            (Argv{"/usr/bin/ssh", "-t", "--", "me@box", "cd '/srv/it'\\''s mine' && exec hermes"}));
  EXPECT_EQ(adapter_resume_argv(AgentKind::Hermes, hermes, "I", std::string("X")),
            (Argv{"/usr/bin/ssh", "-t", "--", "me@box", "cd '/srv/it'\\''s mine' && exec hermes '--resume' 'I'"}));

  // A lane file that cannot be read counts as no lane.
  cfg.write("hermes.toml", "[ssh\n");
  // Malformed TOML falls back to plain ssh instead of failing.
  EXPECT_EQ(agent_interactive_argv(AgentKind::Hermes, hermes, std::nullopt), Argv{"/usr/bin/ssh"});
}

TEST(LaunchBuild, AgentAndShellLaunchesCarryTheirVariables) {
  // An empty argv is an error. The third argument sets resumed, no provider binding is attached,
  // and the environment is checked in order.
  EXPECT_EQ(agent_launch_build(AgentKind::Codex, {}, false).error().to_string(),
            "cannot launch an empty agent command");
  auto agent = agent_launch_build(AgentKind::Kilo, {"/opt/P"}, true);
  ASSERT_TRUE(agent.ok());
  EXPECT_TRUE(agent->resumed);
  EXPECT_FALSE(agent->provider.has_value());
  EXPECT_EQ(agent->env, (std::vector<std::pair<std::string, std::string>>{{"QUILLHART_ACTIVE", "1"},
                                                                          {"QUILLHART_DESKTOP", "1"},
                                                                          {"TERM", "xterm-256color"},
                                                                          {"COLORTERM", "truecolor"},
                                                                          {"QUILLHART_AGENT", "kilo"},
                                                                          {"QUILLHART_SESSION_KIND", "agent"}}));
  const auto shell = shell_launch_build();
  EXPECT_TRUE(shell.default_prog);
  EXPECT_TRUE(shell.argv.empty());
  EXPECT_FALSE(shell.resumed);

  test::ScopedEnv inherited("QUILLHART_AGENT", "claude");
  // The shell command drops the inherited QUILLHART_AGENT and marks itself as a daemon shell
  // session. Its empty program stands for the default program.
  const ChildCommand shell_command = session_command_from_launch(TerminalTarget::shell(), shell);
  EXPECT_EQ(shell_command.program(), "");
  EXPECT_EQ(shell_command.resolved_env_value("QUILLHART_AGENT"), std::nullopt);
  EXPECT_EQ(shell_command.resolved_env_value("QUILLHART_SESSION_KIND"), "shell");
  EXPECT_EQ(shell_command.resolved_env_value("QUILLHART_DAEMON"), "1");
  const ChildCommand agent_command = session_command_from_launch(TerminalTarget::of(AgentKind::Kilo), *agent);
  EXPECT_EQ(agent_command.program(), "/opt/P");
  EXPECT_EQ(agent_command.resolved_env_value("QUILLHART_AGENT"), "kilo");
}

class Preparation : public ::testing::Test {
 protected:
  test::SessionSandbox sb;
};

// Whether a Codex launch resumes depends only on whether its store holds a session for this
// project's cwd.
TEST_F(Preparation, CodexFreshOrResumedFollowsItsStore) {
  const auto codex = (sb.root() / "bin" / "codex").string();
  auto fresh = prepare_fresh_session_launch(sb.data_home(), TerminalTarget::of(AgentKind::Codex), sb.project());
  ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();
  EXPECT_EQ(fresh->argv, Argv{codex});
  EXPECT_FALSE(fresh->resumed);
  ASSERT_TRUE(fresh->provider.has_value());
  EXPECT_TRUE(std::holds_alternative<FreshOrigin>(fresh->provider->origin));

  // No stored session yet: the resumed launch is a fresh one.
  auto none = prepare_resumed_session_launch(sb.data_home(), TerminalTarget::of(AgentKind::Codex), sb.project());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->argv, Argv{codex});
  EXPECT_FALSE(none->resumed);
  EXPECT_TRUE(std::holds_alternative<FreshOrigin>(none->provider->origin));

  const std::string day = sb.codex_store().string() + "/sessions/2026/01/02";
  std::filesystem::create_directories(day);
  // A rollout file whose session_meta names S1 and this project's cwd makes S1 the session to
  // resume.
  std::ofstream(day + "/rollout-2026-01-02T10-00-00-S1.jsonl")
      << R"({"timestamp":"2026-01-02T10:00:00Z","type":"session_meta","payload":{"id":"S1","cwd":")"
      << sb.project().string() << "\"}}\n";
  auto resumed = prepare_resumed_session_launch(sb.data_home(), TerminalTarget::of(AgentKind::Codex), sb.project());
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(resumed->argv, (Argv{codex, "resume", "S1"}));
  EXPECT_TRUE(resumed->resumed);
  const auto* exact = std::get_if<ExactOrigin>(&resumed->provider->origin);
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(exact->session.id, "S1");
  EXPECT_EQ(resumed->provider->binary_path, codex);
  EXPECT_EQ(resumed->provider->config_dir, sb.codex_store());
  EXPECT_EQ(resumed->provider->cwd, sb.project());

  // The fresh launch's baseline has the stored session.
  fresh = prepare_fresh_session_launch(sb.data_home(), TerminalTarget::of(AgentKind::Codex), sb.project());
  ASSERT_TRUE(fresh.ok());
  // S1 is in the fresh launch's baseline, so a fresh binding can never resolve to it.
  const auto& baseline = std::get<FreshOrigin>(fresh->provider->origin).baseline;
  ASSERT_EQ(baseline.size(), 1u);
  EXPECT_EQ(baseline.begin()->id, "S1");
}

TEST_F(Preparation, AShellIsTheDefaultShellWhateverTheFreshFlag) {
  // A shell launch is the same default-shell launch for both values of the fresh flag.
  for (bool fresh : {true, false}) {
    DaemonSessionLauncher launcher(sb.data_home());
    auto launch = launcher.prepare(sb.spec(TerminalTarget::shell(), fresh));
    ASSERT_TRUE(launch.ok());
    EXPECT_EQ(*launch, shell_launch_build());
  }
}

}  // namespace
}  // namespace qh
