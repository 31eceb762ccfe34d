// The set-up `maint run` does before the driver: the private clone's
// refresh against a local bare repository through the stand-in gh (what
// survives it, a `.git` file, the configuration guard, private parents),
// failing an admission step, and the provider lanes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "maint_cli/run/run_setup.h"
#include "support/gh_standin.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent directories first, so a test can drop a file into a nested path such
// as .quillhart/notes.md or scratch/new.txt that the clone may not contain; the text is written in
// binary mode so it reaches the file byte for byte.
void setup_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class PrivateCloneTest : public ::testing::Test {
 protected:
  PrivateCloneTest()
      : home_("HOME", sb_.home().string()),
        path_("PATH", (fixtures_dir() / "bin").string() + ":/usr/bin:/bin"),
        nosystem_("GIT_CONFIG_NOSYSTEM", "1"),
        gh_(sb_.home()) {
    // origin: a bare repository with README.md and an ignore rule for *.log
    const fs::path seed = sb_.work() / "seed";
    sb_.git_init(seed);
    setup_write(seed / ".gitignore", "*.log\n");
    sb_.git({"add", ".gitignore"}, seed);
    sb_.git({"commit", "-q", "-m", "ignore logs"}, seed);
    sb_.git({"clone", "-q", "--bare", seed.string(), bare().string()}, sb_.work());
    // Any `repo clone octo/app` call, whatever arguments follow, is answered by cloning the bare
    // origin, so refresh_private_clone works against a repository on local disk.
    gh_.answer(gh_call("repo clone octo/app *").clones(bare().string()));
  }
  fs::path bare() const { return sb_.work() / "origin.git"; }
  // The checkout sits three levels below the data home; the first test checks that its parent, the
  // octo--app directory, is created with mode 0700.
  fs::path checkout() const { return sb_.data_home() / "maintenance-work" / "octo--app" / "7"; }
  // Refreshes the fixed repository octo/app on branch main into checkout(), with a default
  // StopToken.
  Status refresh() { return refresh_private_clone("octo/app", checkout(), "main", sb_.data_home(), StopToken{}); }
  size_t clone_calls() const {
    size_t n = 0;
    // The size check keeps call[1] in range for recorded calls that have fewer than two arguments.
    for (const auto& call : gh_.calls()) n += call.size() > 1 && call[0] == "repo" && call[1] == "clone";
    return n;
  }

  // sb_ must stay declared first: the constructor's initializer list reads its paths for the
  // ScopedEnv members and gh_, and members are built in declaration order.
  Sandbox sb_;
  ScopedEnv home_;
  ScopedEnv path_;
  ScopedEnv nosystem_;
  GhStandin gh_;
};

TEST_F(PrivateCloneTest, ClonesIntoPrivateParentsThenRefreshesKeepingQuillhartAndIgnoredFiles) {
  auto first = refresh();
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(read_all(checkout() / "README.md"), "hello\n");
  EXPECT_EQ(file_mode(checkout().parent_path()), 0700u);
  EXPECT_EQ(clone_calls(), 1u);
  EXPECT_EQ(gh_.calls()[0], (std::vector<std::string>{"repo", "clone", "octo/app", checkout().string()}));

  // The four writes cover each case the second refresh treats differently: the .quillhart
  // directory survives, an untracked directory is removed, a file matched by the *.log ignore rule
  // survives, and an edited tracked file is reset to the committed text.
  setup_write(checkout() / ".quillhart" / "notes.md", "kept");
  setup_write(checkout() / "scratch" / "new.txt", "goes");
  setup_write(checkout() / "run.log", "ignored, kept");
  setup_write(checkout() / "README.md", "edited\n");
  auto second = refresh();
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  // Still one clone call: the second refresh works on the existing checkout rather than cloning
  // again.
  EXPECT_EQ(clone_calls(), 1u);
  EXPECT_TRUE(fs::exists(checkout() / ".quillhart" / "notes.md"));
  EXPECT_FALSE(fs::exists(checkout() / "scratch"));
  EXPECT_TRUE(fs::exists(checkout() / "run.log"));
  EXPECT_EQ(read_all(checkout() / "README.md"), "hello\n");
}

TEST_F(PrivateCloneTest, NewCommitsOfTheBaseAreFetched) {
  ASSERT_TRUE(refresh().ok());
  const fs::path other = sb_.work() / "other";
  sb_.git({"clone", "-q", bare().string(), other.string()}, sb_.work());
  setup_write(other / "README.md", "second\n");
  sb_.git({"commit", "-q", "-am", "second"}, other);
  // A second clone pushes a new commit to the bare origin, so only a fetch during the next refresh
  // can bring "second\n" into the checkout.
  sb_.git({"push", "-q", "origin", "main"}, other);
  ASSERT_TRUE(refresh().ok());
  EXPECT_EQ(read_all(checkout() / "README.md"), "second\n");
}

TEST_F(PrivateCloneTest, ChangedGitConfigurationStopsBeforeTheFetch) {
  ASSERT_TRUE(refresh().ok());
  // Appending a section to the checkout's .git/config after the first refresh must make the next
  // refresh fail before any fetch.
  std::ofstream(checkout() / ".git" / "config", std::ios::app) << "[credential]\n\thelper = !evil\n";
  setup_write(checkout() / "scratch.txt", "untouched");
  auto r = refresh();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "the workspace's git configuration changed after quillhart saved it; nothing was sent with the GitHub "
            "token");
  // scratch.txt still existing shows the failed refresh also skipped the clean-up of untracked
  // files.
  EXPECT_TRUE(fs::exists(checkout() / "scratch.txt"));
}

TEST_F(PrivateCloneTest, AGitFileIsClonedAfreshAndGhRefusesTheFullDirectory) {
  setup_write(checkout() / ".git", "gitdir: /nowhere\n");
  auto r = refresh();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("gh repo clone failed: ", 0), 0u) << r.error().to_string();
  EXPECT_EQ(clone_calls(), 1u);
}

TEST_F(PrivateCloneTest, CloneFailureCarriesGhsMessage) {
  TempDir other_home;
  ScopedEnv home("HOME", other_home.path().string());
  GhStandin gh(other_home.path());
  gh.answer(gh_call("repo clone *").stderr_text("GraphQL: Could not resolve to a Repository\n").exit(1));
  auto r = refresh();
  ASSERT_FALSE(r.ok());
  // gh's stderr is appended after the prefix with its trailing newline dropped.
  EXPECT_EQ(r.error().to_string(), "gh repo clone failed: GraphQL: Could not resolve to a Repository");
}

TEST(ProviderLanesTest, OneLanePerProviderEvenWithoutAProgram) {
  TempDir tmp;
  ScopedEnv claude("QUILLHART_CLAUDE_BIN", (fixtures_dir() / "bin" / "agent-standin").string());
  // This variable names a file that is never created and PATH holds only the empty temp directory,
  // so no program exists for this provider; its lane is still built, with no executable and real
  // set.
  ScopedEnv codex("QUILLHART_CODEX_BIN", (tmp.path() / "no-codex").string());
  ScopedEnv path("PATH", tmp.path().string());
  ScopedEnv home("HOME", tmp.path().string());
  // An empty provider list yields no lanes at all.
  EXPECT_TRUE(build_job_provider_lanes(tmp.path() / ".quillhart", {}).empty());
  const auto lanes = build_job_provider_lanes(tmp.path() / ".quillhart", {MaintProvider::Codex, MaintProvider::Claude});
  ASSERT_EQ(lanes.size(), 2u);
  // Lanes come back in the order the providers were requested, not in a fixed order.
  EXPECT_EQ(lanes[0].agent, AgentKind::Codex);
  EXPECT_EQ(lanes[0].executable, std::nullopt);
  EXPECT_TRUE(lanes[0].real);
  EXPECT_EQ(lanes[1].agent, AgentKind::Claude);
  EXPECT_EQ(lanes[1].executable, fixtures_dir() / "bin" / "agent-standin");
  EXPECT_TRUE(lanes[1].readiness != nullptr);
}

}  // namespace
}  // namespace qh::test
