/*
 * Checks how a git remote URL becomes an owner/name repository, and how a named remote of a
 * checkout resolves to a record holding the repository, the remote name, the gh path and the
 * checkout root. The first test is table-driven: each URL either yields a repository or fails with
 * an error that begins with the expected text. The fixture builds a real repository with two
 * remotes and puts a script named gh first on PATH. Resolution finds that script, and
 * fetch_check_job_log runs it, so its echoed arguments show the exact gh command line.
 */
#include "automations/runner/github_remote.h"

#include <gtest/gtest.h>

#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// The cases compare only the start of the error text, so the real error may carry more detail
// after this.
const std::string kPublicRefusal = "This connection supports only HTTPS and SSH remotes of github.com";
const std::string kInvalid = "Invalid GitHub repository remote";

TEST(GithubRemote, RepositoryFromUrl) {
  struct GithubRemoteCase {
    std::string url;
    // An empty repository marks a case that must fail; the error prefix is then checked.
    std::string repository;  // empty: refused with `error`
    std::string error;
  };
  // Owner and name case is kept (Acme/Widget), host case is not (GitHub.com), port 443 is
  // accepted, and a doubled ".git" is stripped whole. A trailing slash, a missing or extra path
  // segment, a leading hyphen or a percent escape give kInvalid. Plain http, another host, a
  // longer host that merely starts with github.com, a query or a fragment give kPublicRefusal. A
  // non-GitHub scp form and a local path get their own message.
  const std::vector<GithubRemoteCase> cases = {
      {"git@github.com:Acme/Widget.git", "Acme/Widget", ""},
      {"https://github.com/acme/widget", "acme/widget", ""},
      {"ssh://git@github.com/acme/widget.git", "acme/widget", ""},
      {"https://github.com:443/acme/widget.git.git", "acme/widget", ""},
      {"https://GitHub.com/acme/widget", "acme/widget", ""},
      {"https://github.com/acme/widget/", "", kInvalid},
      {"https://github.com/acme", "", kInvalid},
      {"https://github.com/acme/widget/tree", "", kInvalid},
      {"https://github.com/-acme/widget", "", kInvalid},
      {"https://github.com/acme/wid%20get", "", kInvalid},
      {"http://github.com/acme/widget", "", kPublicRefusal},
      {"https://gitlab.com/acme/widget", "", kPublicRefusal},
      {"https://github.com.evil.test/acme/widget", "", kPublicRefusal},
      {"https://github.com/acme/widget?tab=x", "", kPublicRefusal},
      {"https://github.com/acme/widget#x", "", kPublicRefusal},
      {"git@gitlab.com:acme/widget.git", "", "Select an HTTPS or SSH remote of github.com for this project"},
      {"/srv/git/widget.git", "", "Select an HTTPS or SSH remote of github.com for this project"},
  };
  for (const auto& c : cases) {
    auto r = github_repository_from_url(c.url);
    if (c.repository.empty()) {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << c.url << ": " << r.error().to_string();
    } else {
      // gtest streams the message only when the assertion fails, so error() is read only on a
      // failed result.
      ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.repository) << c.url;
    }
  }
}

class GithubRemoteResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_.git_init(project_);
    git({"remote", "add", "origin", "git@github.com:Acme/Widget.git"});
    // The "--" stops git from reading "-evil" as an option, so an option-like remote name really
    // exists for the refusal test.
    git({"remote", "add", "--", "-evil", "https://github.com/acme/widget"});
    // A gh of our own on PATH; nothing runs it here.
    const fs::path bin = tmp_.path() / "bin";
    // The script prints "log of " and its arguments, then two empty lines. The fetch test expects
    // no trailing line feeds, so the fetch must drop them.
    tmp_.write("bin/gh", "#!/bin/sh\necho \"log of $*\"; echo; echo\n");
    // Without the execute bit, a PATH lookup would pass over this script.
    fs::permissions(bin / "gh", fs::perms::owner_all);
    // The stub directory comes first on PATH, and system directories stay on it so git still runs.
    path_ = std::make_unique<test::ScopedEnv>("PATH", bin.string() + ":/usr/bin:/bin");
  }
  void git(const std::vector<std::string>& args) { sb_.git(args, project_); }

  test::Sandbox sb_;
  test::TempDir tmp_;
  // This member is declared after sb_, so sb_ is built first. The canonical form lets it compare
  // equal to the checkout root that the resolver reports.
  fs::path project_ = fs::canonical(sb_.work()) / "project";
  std::unique_ptr<test::ScopedEnv> path_;
};

TEST_F(GithubRemoteResolveTest, ResolvesAListedRemote) {
  auto r = github_remote_resolve(project_, "origin");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->repository, "Acme/Widget");
  EXPECT_EQ(r->remote, "origin");
  EXPECT_EQ(r->gh.path, tmp_.path() / "bin" / "gh");
  EXPECT_EQ(r->checkout.root, project_);
}

TEST_F(GithubRemoteResolveTest, FetchesACheckJobLogWithGh) {
  auto r = github_remote_resolve(project_, "origin");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto log = fetch_check_job_log(*r, 42);
  ASSERT_TRUE(log.ok()) << log.error().to_string();
  // The repository keeps the remote's own case in the API path.
  EXPECT_EQ(*log, "log of api repos/Acme/Widget/actions/jobs/42/logs");
}

TEST_F(GithubRemoteResolveTest, RefusesUnknownAndOptionLikeNames) {
  // "-evil" is configured but option-like, and "origi" is only a prefix of origin. Each name gets
  // the same refusal, so resolution needs an exact, non-option name.
  for (const char* name : {"upstream", "-evil", "origi"}) {
    auto r = github_remote_resolve(project_, name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().to_string(), "Choose a configured GitHub remote") << name;
  }
}

TEST_F(GithubRemoteResolveTest, WithoutGhSaysHowToInstallIt) {
  test::ScopedEnv no_gh("PATH", "/usr/bin:/bin");
  test::ScopedEnv no_shell("SHELL", "/bin/sh");
  // The lookup may also find a gh installed in these directories, so the expected failure only
  // holds where none exists there.
  if (fs::exists("/usr/bin/gh") || fs::exists("/usr/local/bin/gh") || fs::exists("/opt/homebrew/bin/gh")) {
    GTEST_SKIP() << "a gh is installed on this machine";
  }
  auto r = github_remote_resolve(project_, "origin");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Install GitHub CLI, then sign in with gh auth login");
}

TEST_F(GithubRemoteResolveTest, SubdirectoryIsNotTheRepositoryRoot) {
  fs::create_directories(project_ / "sub");
  // A subdirectory of the checkout is refused rather than walked up to the repository root.
  auto r = github_remote_resolve(project_ / "sub", "origin");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().to_string().starts_with("Open the repository root")) << r.error().to_string();
}

}  // namespace
}  // namespace qh
