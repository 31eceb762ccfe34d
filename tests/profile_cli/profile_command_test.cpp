#include "profile_cli/profile_command.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "adapters/agent_fixture.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

class ProfileCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.without_agents();
  }
  Status run(ProfileCommand cmd) {
    out.str("");
    err.str("");
    CommandContext ctx{out, err, home.workspace(), home.root() / "qh", true, {}};
    return profile_command_run(cmd, ctx);
  }
  // The profile file lives in the workspace's .quillhart directory, the same path the store tests
  // use.
  fs::path file() const { return home.workspace() / ".quillhart" / "profiles.json"; }

  test::AgentHome home;
  std::ostringstream out;
  std::ostringstream err;
};

TEST_F(ProfileCommandTest, AddListAndRemove) {
  ASSERT_TRUE(run({ProfileCommand::Add{"b", AgentKind::Claude, std::nullopt, {}, {}}}).ok());
  EXPECT_EQ(out.str(), "Saved profile b\n");
  ASSERT_TRUE(run({ProfileCommand::Add{"a", AgentKind::Codex, "gpt-5", {"--yes", "-v"}, {"K1", "K2"}}}).ok());
  ASSERT_TRUE(run({ProfileCommand::Add{"ab", AgentKind::Pi, std::nullopt, {}, {}}}).ok());
  // Adding an existing name replaces that profile instead of adding a second one, so ls below
  // shows b once, with grok.
  ASSERT_TRUE(run({ProfileCommand::Add{"b", AgentKind::Grok, std::nullopt, {}, {}}}).ok());  // overwrites
  ASSERT_TRUE(run({ProfileCommand::Ls{}}).ok());
  // ls prints profiles sorted by name in fixed-width columns. A missing model shows as -, args are
  // space-separated and env names comma-separated.
  EXPECT_EQ(out.str(),
            "a                codex     gpt-5                    args=[--yes -v] env=[K1, K2]\n"
            "ab               pi        -                        args=[] env=[]\n"
            "b                grok      -                        args=[] env=[]\n");

  // Removing an unknown name still succeeds with a message and must leave the file byte for byte
  // unchanged.
  const std::string before = test::read_all(file());
  ASSERT_TRUE(run({ProfileCommand::Rm{"zz"}}).ok());
  EXPECT_EQ(out.str(), "No such profile: zz\n");
  EXPECT_EQ(test::read_all(file()), before);
  ASSERT_TRUE(run({ProfileCommand::Rm{"ab"}}).ok());
  EXPECT_EQ(out.str(), "Removed profile ab\n");
  ASSERT_TRUE(run({ProfileCommand::Ls{}}).ok());
  EXPECT_EQ(out.str().find("ab "), std::string::npos);
}

// Whitespace-only names count as empty, and any other name with leading or trailing whitespace is
// refused. No refused add may create the profile file.
TEST_F(ProfileCommandTest, NamesMustBeTrimmed) {
  for (const auto& [name, error] : std::vector<std::pair<std::string, std::string>>{
           {"", "profile name cannot be empty"},
           {" \t", "profile name cannot be empty"},
           {" work", "profile name cannot have leading/trailing whitespace"},
           {"work\n", "profile name cannot have leading/trailing whitespace"}}) {
    auto s = run({ProfileCommand::Add{name, AgentKind::Claude, std::nullopt, {}, {}}});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), error);
  }
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ProfileCommandTest, RunChecksBeforeItStartsAnything) {
  auto none = run({ProfileCommand::Run{"work"}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no such profile: work (run `quillhart profile ls`)");

  // An empty value counts as set, so only the two unset variables are listed, in the profile's own
  // order.
  home.set_env("PROFILE_SET_EMPTY", "");
  home.set_env("PROFILE_UNSET_A", std::nullopt);
  home.set_env("PROFILE_UNSET_B", std::nullopt);
  ASSERT_TRUE(run({ProfileCommand::Add{"work", AgentKind::Codex, std::nullopt, {},
                                       {"PROFILE_UNSET_A", "PROFILE_SET_EMPTY", "PROFILE_UNSET_B"}}})
                  .ok());
  auto missing = run({ProfileCommand::Run{"work"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "profile work needs environment variable(s) not set in this shell: PROFILE_UNSET_A, PROFILE_UNSET_B");
  home.set_env("PROFILE_UNSET_A", "1");
  home.set_env("PROFILE_UNSET_B", "1");
  auto not_installed = run({ProfileCommand::Run{"work"}});
  ASSERT_FALSE(not_installed.ok());
  EXPECT_EQ(not_installed.error().message(), "codex is not installed");

  home.set_env("QUILLHART_CODEX_BIN", home.standin("codex").string());
  if (::isatty(0) && ::isatty(1)) GTEST_SKIP() << "run from a terminal: the agent would start";
  auto no_tty = run({ProfileCommand::Run{"work"}});  // the test's streams are no terminal
  ASSERT_FALSE(no_tty.ok());
  EXPECT_EQ(no_tty.error().message(), "interactive agent switching needs a TTY");
  // The launch notice goes to stderr before the TTY check refuses.
  EXPECT_EQ(err.str(), "quillhart: launching profile work (codex)\n");
}

}  // namespace
}  // namespace qh
