// What `maint run --checkout` accepts: a clean git working tree (changes
// under .quillhart/ and ignored files do not count) inside the maintenance
// work directory unless the user allows their own, and a git that hangs
// stopped at the limit.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "maint_cli/run/maint_run_command.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// Parent directories are made first so that cases can write into paths such as notes/ that do not
// exist yet. An existing file is replaced.
void checkout_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Each test gets a sandbox with its own HOME and a git repository at the work path for octo/app
// issue 7. The repository has one commit, a .gitignore that ignores *.log.
class CheckoutCheckTest : public ::testing::Test {
 protected:
  // GIT_CONFIG_NOSYSTEM and the sandbox HOME keep system and user git settings from changing what
  // status reports.
  CheckoutCheckTest() : nosystem_("GIT_CONFIG_NOSYSTEM", "1"), home_("HOME", sb_.home().string()) {
    fs::create_directories(sb_.home());
    sb_.git_init(inside());
    checkout_write(inside() / ".gitignore", "*.log\n");
    sb_.git({"add", ".gitignore"}, inside());
    sb_.git({"commit", "-q", "-m", "ignore logs"}, inside());
  }
  // A checkout at this path counts as the job's own workspace and passes without
  // allow_user_checkout.
  fs::path inside() const { return sb_.data_home() / "maintenance-work" / "octo--app" / "7"; }
  // limit is the number of seconds git may take before the check gives up. The hang test lowers it
  // to 1.
  Result<fs::path> check(const fs::path& checkout, bool allow = false, uint64_t limit = kCheckoutStatusLimitSecs) {
    RunArgs args;
    args.repo = "octo/app";
    args.label = "maintenance";
    args.issue = 7;
    args.checkout = checkout;
    args.allow_user_checkout = allow;
    return maint_run_checked_checkout(args, sb_.data_home(), limit);
  }

  // sb_ is declared before the ScopedEnv members so that it is built first, which lets home_ take
  // sb_.home() in the initializer list.
  Sandbox sb_;
  ScopedEnv nosystem_;
  ScopedEnv home_;
};

struct CheckoutCase {
  const char* name;
  std::function<void(const fs::path& dir)> arrange;
  bool clean;
};

const CheckoutCase kCheckoutCases[] = {
    {"Committed", [](const fs::path&) {}, true},
    {"OnlyQuillhartFiles", [](const fs::path& d) { checkout_write(d / ".quillhart" / "pr-body.md", "body\n"); }, true},
    {"IgnoredFile", [](const fs::path& d) { checkout_write(d / "build.log", "log\n"); }, true},
    {"UntrackedFile", [](const fs::path& d) { checkout_write(d / "notes" / "todo.txt", "x\n"); }, false},
    {"ModifiedFile", [](const fs::path& d) { checkout_write(d / "README.md", "changed\n"); }, false},
    {"DeletedFile", [](const fs::path& d) { fs::remove(d / "README.md"); }, false},
};

class CheckoutStatusTest : public CheckoutCheckTest, public ::testing::WithParamInterface<CheckoutCase> {};

TEST_P(CheckoutStatusTest, CleanOrNot) {
  GetParam().arrange(inside());
  auto r = check(inside());
  // Both the success value and the error text use the canonical form of the path.
  const fs::path canonical = fs::canonical(inside());
  if (GetParam().clean) {
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, canonical);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "--checkout " + canonical.string() + " has uncommitted changes; commit or stash them first");
  }
}

// The last argument names each instance after its case, as in
// Cases/CheckoutStatusTest.CleanOrNot/Committed.
INSTANTIATE_TEST_SUITE_P(Cases, CheckoutStatusTest, ::testing::ValuesIn(kCheckoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Inside the work area, a directory that is not a repository is refused with its own message
// instead of a status result.
TEST_F(CheckoutCheckTest, ADirectoryThatIsNoCheckoutIsRefused) {
  const fs::path plain = sb_.data_home() / "maintenance-work" / "plain";
  fs::create_directories(plain);
  auto r = check(plain);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "--checkout " + fs::canonical(plain).string() + " is not a git checkout");
}

// The refusal prints the path as given, not canonical. With allow_user_checkout set, the same
// checkout passes and comes back canonical.
TEST_F(CheckoutCheckTest, ACheckoutOutsideTheWorkDirectoryNeedsTheUsersConsent) {
  const fs::path own = sb_.work() / "mine";
  sb_.git_init(own);
  auto refused = check(own);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "--checkout " + own.string() +
                " is not a Quillhart workspace; the job creates a branch and commits there. Pass "
                "--allow-user-checkout to run it in your own checkout");
  auto allowed = check(own, true);
  ASSERT_TRUE(allowed.ok()) << allowed.error().to_string();
  EXPECT_EQ(*allowed, fs::canonical(own));
}

TEST_F(CheckoutCheckTest, AHangingGitIsStoppedAtTheLimit) {
  const fs::path bin = sb_.dir() / "slow-git";
  // The script sleeps only when status is among its arguments and hands every other call to
  // /usr/bin/git, so only the status query hangs.
  checkout_write(bin / "git", "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = status ] && exec sleep 600; done\n"
                              "exec /usr/bin/git \"$@\"\n");
  ASSERT_EQ(::chmod((bin / "git").c_str(), 0755), 0);
  // The script's directory comes first on PATH so that it is found before the real git.
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  const auto start = std::chrono::steady_clock::now();
  auto r = check(inside(), false, 1);
  // Finishing well under 30 seconds shows that the 1-second limit stopped the 600-second sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "could not run git: git did not finish within 1s");
}

}  // namespace
}  // namespace qh::test
