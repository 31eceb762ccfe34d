#include "policy/policy_command.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "adapters/agent_fixture.h"
#include "core/clock.h"
#include "core/local_time.h"
#include "support/scoped_env.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// The full default order, as printed when no policy file sets one.
constexpr const char* kAllNames = "claude,codex,opencode,agy,pi,goose,copilot,muse,kilo,kimi,grok,hermes";

class PolicyCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every agent starts out not installed; only install() turns one into a candidate.
    home.without_agents();
  }

  void install(AgentKind agent) {
    const fs::path bin = home.standin(agent_kind_name(agent));
    home.set_env(agent_override_variable(agent), bin.string());
  }

  // A limit of `agent` seen at `detected`, ending at `resets` when given.
  std::string limit(std::string_view agent, uint64_t detected, std::optional<uint64_t> resets = std::nullopt) {
    // The doubled braces are fmt escapes for literal JSON braces; with no reset time the field is
    // JSON null, which makes the command fall back to its own limit length.
    return fmt::format(
        R"({{"session_id":"s","event":{{"agent":"{}","kind":"usage_limit","source":"pty_pattern","confidence":"high","resetsAtUnix":{},"matched":"limit","detectedAtUnix":{}}}}})",
        agent, resets ? std::to_string(*resets) : "null", detected);
  }
  void write_history(const std::vector<std::string>& records) {
    std::string text = "[";
    for (size_t i = 0; i < records.size(); ++i) text += (i ? "," : "") + records[i];
    text += "]";
    // Each call replaces the whole history file, so a test sees only the records it last wrote.
    fs::create_directories(home.workspace() / ".quillhart");
    std::ofstream(home.workspace() / ".quillhart" / "limit-history.json") << text;
  }

  Status run(PolicyCommand cmd) {
    // Without clearing, a second run in one test would append to the first run's text.
    out.str("");
    err.str("");
    CommandContext ctx{out, err, home.workspace(), home.root() / "qh", true, {}};
    return policy_command_run(cmd, ctx);
  }

  test::AgentHome home;
  // Limit times print through local_minute_text, so the zone must be fixed for the expected
  // strings to match.
  test::ScopedTimeZone tz{"UTC"};
  std::ostringstream out;
  std::ostringstream err;
};

TEST_F(PolicyCommandTest, ShowPrintsTheEffectivePolicyAndBothPaths) {
  // With neither file present, the defaults apply: suggest, the full order and skip_busy true.
  ASSERT_TRUE(run({PolicyCommand::Show{}}).ok());
  EXPECT_EQ(out.str(), fmt::format("mode: suggest\norder: {}\nskip_busy: true\nglobal policy: {}\nproject policy: {}\n",
                                   kAllNames, (home.root() / "qh" / "policy.toml").string(),
                                   (home.workspace() / ".quillhart" / "policy.toml").string()));
}

// The command's data home is the one its context names, even where
// QUILLHART_HOME names another: the policy is read from and written to the
// context's, and the environment's is neither read nor changed.
TEST_F(PolicyCommandTest, WorksInTheContextsDataHomeNotTheEnvironments) {
  const fs::path env_home = home.root() / "env-qh";
  const std::string env_policy = "mode = \"off\"\norder = [\"pi\"]\nskip_busy = false\n";
  fs::create_directories(env_home);
  std::ofstream(env_home / "policy.toml") << env_policy;
  home.set_env("QUILLHART_HOME", env_home.string());
  fs::create_directories(home.root() / "qh");
  std::ofstream(home.root() / "qh" / "policy.toml") << "mode = \"auto\"\norder = [\"codex\", \"claude\"]\n";

  ASSERT_TRUE(run({PolicyCommand::Show{}}).ok()) << err.str();
  EXPECT_EQ(out.str(), fmt::format("mode: auto\norder: codex,claude\nskip_busy: true\nglobal policy: {}\n"
                                   "project policy: {}\n",
                                   (home.root() / "qh" / "policy.toml").string(),
                                   (home.workspace() / ".quillhart" / "policy.toml").string()));

  ASSERT_TRUE(run({PolicyCommand::Mode{FailoverMode::Suggest}}).ok()) << err.str();
  // Mode writes the whole policy back, so skip_busy = true appears in the file though it was never
  // set there.
  EXPECT_EQ(out.str(), "mode: suggest\norder: codex,claude\nskip_busy: true\n");
  EXPECT_EQ(test::read_all(home.root() / "qh" / "policy.toml"),
            "mode = \"suggest\"\norder = [\"codex\", \"claude\"]\nskip_busy = true\n");

  install(AgentKind::Codex);
  ASSERT_TRUE(run({PolicyCommand::Test{}}).ok()) << err.str();
  EXPECT_NE(out.str().find("would continue in: codex\n"), std::string::npos) << out.str();

  // The environment's data home still holds exactly its one file, unchanged.
  EXPECT_EQ(test::read_all(env_home / "policy.toml"), env_policy);
  std::vector<fs::path> in_env_home;
  for (const auto& entry : fs::directory_iterator(env_home)) in_env_home.push_back(entry.path().filename());
  EXPECT_EQ(in_env_home, std::vector<fs::path>{"policy.toml"});
}

TEST_F(PolicyCommandTest, ModeAndOrderChangeOnlyTheGlobalFile) {
  fs::create_directories(home.workspace() / ".quillhart");
  std::ofstream(home.workspace() / ".quillhart" / "policy.toml") << "mode = \"suggest\"\n";
  ASSERT_TRUE(run({PolicyCommand::Mode{FailoverMode::Auto}}).ok());
  // Mode prints the global policy it wrote, not the project's override.
  EXPECT_EQ(out.str(), fmt::format("mode: auto\norder: {}\nskip_busy: true\n", kAllNames));
  ASSERT_TRUE(run({PolicyCommand::Show{}}).ok());
  // 14 is the length of "mode: suggest\n": the project file still wins when reading.
  EXPECT_EQ(out.str().substr(0, 14), "mode: suggest\n");

  // The repeated agent is printed as given but written once, so the file and a later Show hold a
  // two-entry order.
  ASSERT_TRUE(run({PolicyCommand::Order{{AgentKind::Claude, AgentKind::Codex, AgentKind::Claude}}}).ok());
  EXPECT_EQ(out.str(), "mode: auto\norder: claude,codex,claude\nskip_busy: true\n");
  EXPECT_EQ(test::read_all(home.root() / "qh" / "policy.toml"),
            "mode = \"auto\"\norder = [\"claude\", \"codex\"]\nskip_busy = true\n");
  ASSERT_TRUE(run({PolicyCommand::Show{}}).ok());
  EXPECT_NE(out.str().find("order: claude,codex\n"), std::string::npos);
}

TEST_F(PolicyCommandTest, ACorruptGlobalFileIsNeverOverwritten) {
  fs::create_directories(home.root() / "qh");
  // A number where a mode name is expected makes the file unreadable.
  std::ofstream(home.root() / "qh" / "policy.toml") << "mode = 1\n";
  auto s = run({PolicyCommand::Mode{FailoverMode::Off}});
  ASSERT_FALSE(s.ok());
  // The failure is reported before anything is printed, and the file keeps its bad content.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(test::read_all(home.root() / "qh" / "policy.toml"), "mode = 1\n");
}

TEST_F(PolicyCommandTest, TestWalksTheOrderWithItsReasons) {
  install(AgentKind::Codex);
  install(AgentKind::Pi);
  // Only the two installed agents are candidates; the first of them in the order wins.
  ASSERT_TRUE(run({PolicyCommand::Test{}}).ok()) << err.str();
  EXPECT_EQ(out.str(),
            "mode: suggest\n  claude: skip (not installed)\n  codex: candidate\n  opencode: skip (not installed)\n"
            "  agy: skip (not installed)\n  pi: candidate\n  goose: skip (not installed)\n"
            "  copilot: skip (not installed)\n  muse: skip (not installed)\n  kilo: skip (not installed)\n"
            "  kimi: skip (not installed)\n  grok: skip (not installed)\n  hermes: skip (not installed)\n"
            "would continue in: codex\n");

  // claude limited last (excluded as the source, although not installed);
  // codex limited earlier, without a reset time: an hour after it was seen.
  const uint64_t now = unix_now_secs();
  // The record seen at now-10 is the newest and so the source, which is excluded; the other, seen
  // at now-60 with no reset, stays limited until now-60+3600, i.e. 59 minutes from now.
  write_history({limit("codex", now - 60), limit("claude", now - 10, now + 600)});
  ASSERT_TRUE(run({PolicyCommand::Test{}}).ok()) << err.str();
  EXPECT_NE(out.str().find("  claude: skip (excluded)\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("  codex: skip (limited until " + local_minute_text(now - 60 + 3600) + ")\n"),
            std::string::npos)
      << out.str();
  // With the first candidate limited, the second installed agent is chosen.
  EXPECT_NE(out.str().find("would continue in: pi\n"), std::string::npos);
}

TEST_F(PolicyCommandTest, TestWithFailoverOffOrAnEmptyOrder) {
  fs::create_directories(home.workspace() / ".quillhart");
  std::ofstream(home.workspace() / ".quillhart" / "policy.toml") << "mode = \"off\"\n";
  ASSERT_TRUE(run({PolicyCommand::Test{}}).ok());
  EXPECT_EQ(out.str(), "mode: off \xE2\x80\x94 failover is disabled\n");
  // This replaces the file, so mode falls back to suggest while the order becomes empty.
  std::ofstream(home.workspace() / ".quillhart" / "policy.toml") << "order = []\n";
  ASSERT_TRUE(run({PolicyCommand::Test{}}).ok());
  EXPECT_EQ(out.str(), "mode: suggest\nwould continue in: <none \xE2\x80\x94 no eligible agent>\n");
}

TEST_F(PolicyCommandTest, TestFailsOnAnUnreadableHistoryBeforePrinting) {
  // A truncated JSON object makes the history unreadable.
  write_history({"{\"broken\":"});
  auto s = run({PolicyCommand::Test{}});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("corrupt limit history"), std::string::npos) << s.error().to_string();
  EXPECT_EQ(out.str(), "");
}

TEST(LocalMinuteText, FallsBackToTheNumber) {
  test::ScopedTimeZone tz("UTC");
  EXPECT_EQ(local_minute_text(1777915800), "2026-05-04 17:30");
  // A time too large to convert is printed as its plain number.
  EXPECT_EQ(local_minute_text(UINT64_MAX), std::to_string(UINT64_MAX));
}

}  // namespace
}  // namespace qh
