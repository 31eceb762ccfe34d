/*
 * Checks the failover policy files: a global policy.toml in the data home named by QUILLHART_HOME,
 * and a project file at .quillhart/policy.toml. In the effective policy, each key the project file
 * sets replaces the global one whole, and defaults fill any key neither file sets. Errors name the
 * file at fault. Saving writes three fixed lines through a temporary file that is renamed into
 * place.
 */
#include "policy/failover_policy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/data_home.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// Every agent in kAllAgents order; this is the order used when no file sets one.
const std::vector<AgentKind> kDefaultOrder(kAllAgents.begin(), kAllAgents.end());

class PolicyFilesTest : public ::testing::Test {
 protected:
  fs::path data_home() const { return tmp / "qh"; }
  fs::path global() const { return tmp / "qh" / "policy.toml"; }
  fs::path project() const { return tmp / "proj"; }
  void write_global(const std::string& text) const { tmp.write("qh/policy.toml", text); }
  void write_project(const std::string& text) const { tmp.write("proj/.quillhart/policy.toml", text); }

  test::TempDir tmp;
  // Declared after tmp, so tmp already exists when this points QUILLHART_HOME at tmp/qh for the
  // whole test.
  test::ScopedEnv home_{"QUILLHART_HOME", (tmp / "qh").string()};
};

// What one file's text reads as, and what the effective policy becomes.
TEST_F(PolicyFilesTest, FilesAndTheirMerge) {
  struct FailoverPolicyCase {
    const char* name;
    std::optional<std::string> global;
    std::optional<std::string> project;
    Policy effective;
  };
  // Keys neither file sets take the defaults, as "global skip_busy only" shows: Suggest and every
  // agent. In "project mode only", the project sets just the mode, so the global order and
  // skip_busy stay.
  const std::vector<FailoverPolicyCase> cases = {
      {"no files", std::nullopt, std::nullopt, Policy{}},
      {"global skip_busy only", "skip_busy = false\n", std::nullopt,
       Policy{FailoverMode::Suggest, kDefaultOrder, false}},
      {"repeats dropped", "order = [\"codex\", \"claude\", \"codex\"]\n", std::nullopt,
       Policy{FailoverMode::Suggest, {AgentKind::Codex, AgentKind::Claude}, true}},
      {"empty project order wins", "order = [\"codex\"]\n", "order = []\n",
       Policy{FailoverMode::Suggest, {}, true}},
      {"project mode only", "order = [\"pi\"]\nskip_busy = false\n", "mode = \"off\"\n",
       Policy{FailoverMode::Off, {AgentKind::Pi}, false}},
      {"project order replaces, not joins", "order = [\"pi\", \"kimi\"]\n", "order = [\"grok\"]\n",
       Policy{FailoverMode::Suggest, {AgentKind::Grok}, true}},
      {"unknown keys and comments ignored", "# note\nnotes = \"x\"\nmode = \"auto\"\n[extra]\nk = 1\n",
       std::nullopt, Policy{FailoverMode::Auto, kDefaultOrder, true}},
      {"empty file", "", "", Policy{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Both files are cleared each round so that no case sees the files of the one before.
    fs::remove_all(tmp / "qh", ec);
    fs::remove_all(project(), ec);
    fs::create_directories(project());
    if (c.global) write_global(*c.global);
    if (c.project) write_project(*c.project);
    auto effective = load_effective_policy(data_home(), project());
    ASSERT_TRUE(effective.ok()) << effective.error().to_string();
    EXPECT_EQ(*effective, c.effective);
  }
}

// Only the effective policy drops repeats; a single file loaded alone keeps them.
TEST_F(PolicyFilesTest, GlobalLoadKeepsRepeats) {
  write_global("order = [\"codex\", \"claude\", \"codex\"]\n");
  auto policy = load_global_policy(global());
  ASSERT_TRUE(policy.ok());
  EXPECT_EQ(policy->order, (std::vector<AgentKind>{AgentKind::Codex, AgentKind::Claude, AgentKind::Codex}));
}

TEST_F(PolicyFilesTest, CorruptFilesNameTheirPath) {
  // Modes are case-sensitive and must be known, agent names must be known, order must be an array
  // of strings, skip_busy must be a boolean, and a key may neither repeat nor lack a value.
  const std::vector<std::string> bad = {
      "mode = \"Auto\"\n", "mode = \"on\"\n",         "order = [\"antigravity\"]\n", "order = \"claude\"\n",
      "skip_busy = 1\n",   "mode = \"off\"\nmode = \"auto\"\n", "order = [1]\n",  "mode = \n",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    write_global(text);
    auto g = load_global_policy(global());
    ASSERT_FALSE(g.ok());
    // Each bad text fails the same way in either file, and the message names the file that holds
    // it.
    EXPECT_EQ(g.error().message(), "corrupt policy file at " + global().string());
    fs::remove(global());
    fs::create_directories(project());
    write_project(text);
    auto e = load_effective_policy(data_home(), project());
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), "corrupt policy file at " + (project() / ".quillhart" / "policy.toml").string());
    fs::remove(project() / ".quillhart" / "policy.toml");
  }
}

// The global file is still read and checked, even though the project sets every key.
TEST_F(PolicyFilesTest, BrokenGlobalFailsEvenWhenTheProjectOverridesEverything) {
  write_global("mode = 3\n");
  fs::create_directories(project());
  write_project("mode = \"auto\"\norder = []\nskip_busy = true\n");
  auto e = load_effective_policy(data_home(), project());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "corrupt policy file at " + global().string());
}

TEST_F(PolicyFilesTest, UnreadableFilesAreReadErrors) {
  fs::create_directories(global());  // a directory where the file should be
  auto g = load_global_policy(global());
  ASSERT_FALSE(g.ok());
  // A folder at the path is a read error, and so is a 0xFF byte in the text; neither counts as a
  // corrupt file.
  EXPECT_EQ(g.error().message(), "could not read " + global().string());
  fs::remove(global());
  tmp.write("qh/policy.toml", std::string("mode = \"\xff\"\n"));
  g = load_global_policy(global());
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message(), "could not read " + global().string());
}

TEST_F(PolicyFilesTest, SaveWritesThreeLinesPrivatelyAndLeavesNoTemporary) {
  write_global("# old comment\nnotes = \"x\"\n");
  Policy p{FailoverMode::Off, {AgentKind::Claude, AgentKind::Codex, AgentKind::Claude}, false};
  ASSERT_TRUE(save_global_policy(data_home(), p).ok());
  // Saving replaces the whole file, old comment and unknown key included, writes the three keys in
  // a fixed order and drops the repeated Claude.
  EXPECT_EQ(test::read_all(global()), "mode = \"off\"\norder = [\"claude\", \"codex\"]\nskip_busy = false\n");
  EXPECT_EQ(test::file_mode(global()), 0600u);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp / "qh")) ++files;
  // Only policy.toml is left in the folder, so no temporary file remains.
  EXPECT_EQ(files, 1u);
  ASSERT_TRUE(save_global_policy(data_home(), Policy{FailoverMode::Suggest, {}, true}).ok());
  EXPECT_EQ(test::read_all(global()), "mode = \"suggest\"\norder = []\nskip_busy = true\n");
}

TEST_F(PolicyFilesTest, SaveIntoAPlaceThatCannotHoldTheFile) {
  fs::create_directories(global());  // the rename cannot replace a directory
  auto s = save_global_policy(data_home(), Policy{});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "install policy file " + global().string());
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp / "qh")) ++files;
  // The one entry counted is the folder standing at the policy path.
  EXPECT_EQ(files, 1u);  // the temporary file is gone
}

TEST(PolicyPaths, GlobalFileFollowsTheDataHome) {
  test::TempDir tmp;
  test::ScopedEnv home("HOME", tmp.path().string());
  {
    test::ScopedEnv qh("QUILLHART_HOME", "~/qh");
    // A leading ~ in QUILLHART_HOME takes the value of HOME.
    EXPECT_EQ(global_policy_path(quillhart_home_dir()), tmp.path() / "qh" / "policy.toml");
  }
  test::ScopedEnv qh("QUILLHART_HOME", std::nullopt);
  test::ScopedEnv no_home("HOME", std::nullopt);
  // With neither variable set, the data home falls back to /.quillhart.
  EXPECT_EQ(global_policy_path(quillhart_home_dir()), fs::path("/.quillhart/policy.toml"));
}

}  // namespace
}  // namespace qh
