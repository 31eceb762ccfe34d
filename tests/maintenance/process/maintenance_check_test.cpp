// Policy commands through the process runner, and the git runner of a job:
// the version probe, working directories, signals and time-outs; a git
// answer too long to be whole; the safety of git calls in a workspace a
// provider could write.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "maintenance/process/process_runner.h"
#include "maintenance/workspace/maintenance_workspace.h"
#include "process_group/child_command.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

class MaintenanceCheckTest : public ::testing::Test {
 protected:
  fs::path program(const std::string& name, const std::string& body) {
    const fs::path dir = fs::canonical(tmp_.path());
    std::ofstream(dir / name) << "#!/bin/sh\n" << body;
    ::chmod((dir / name).c_str(), 0755);
    return dir / name;
  }
  MaintenanceCommand command(const fs::path& program, std::string cwd = ".", uint32_t timeout = 30) {
    return MaintenanceCommand{"check", program.string(), {}, std::move(cwd), timeout};
  }
  TempDir tmp_;
};

TEST_F(MaintenanceCheckTest, RunsInTheWorkspaceOrItsSubdirectory) {
  fs::create_directories(tmp_ / "work" / "a" / "b");
  const fs::path p = program("where", "if [ \"$1\" = --version ]; then printf 'where 2.0\\r\\nmore\\n'; exit 0; fi\n"
                                      "pwd -P; echo err >&2; exit 3\n");
  auto top = run_maintenance_check(command(p), tmp_ / "work", StopToken{});
  ASSERT_TRUE(top.ok()) << top.error().to_string();
  EXPECT_EQ(top->stdout_text, fs::canonical(tmp_ / "work").string() + "\n");
  EXPECT_EQ(top->stderr_text, "err\n");
  EXPECT_EQ(top->exit_code, 3);
  EXPECT_EQ(top->tool_version, "where 2.0");
  EXPECT_TRUE(top->output_complete);
  auto nested = run_maintenance_check(command(p, "a/b"), tmp_ / "work", StopToken{});
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(nested->stdout_text, fs::canonical(tmp_ / "work" / "a" / "b").string() + "\n");
}

TEST_F(MaintenanceCheckTest, AFailingVersionProbeGivesTheFileName) {
  const fs::path p = program("plain", "[ \"$1\" = --version ] && exit 1\necho ran\n");
  auto r = run_maintenance_check(command(p), tmp_.path(), StopToken{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->tool_version, "plain");
}

TEST_F(MaintenanceCheckTest, SignalsTimeOutsStopsAndRefusals) {
  const fs::path segv = program("segv", "[ \"$1\" = --version ] && exit 0\nkill -s SEGV $$\n");
  auto crashed = run_maintenance_check(command(segv), tmp_.path(), StopToken{});
  ASSERT_FALSE(crashed.ok());
  EXPECT_EQ(crashed.error().message(), "the check exited without a status");

  const fs::path slow = program("slow", "[ \"$1\" = --version ] && exit 0\nsleep 60\n");
  auto timed = run_maintenance_check(command(slow, ".", 1), tmp_.path(), StopToken{});
  ASSERT_FALSE(timed.ok());
  ASSERT_NE(timed.error().payload<CommandTimedOut>(), nullptr);
  EXPECT_EQ(timed.error().message(), "check exceeded 1s");

  StopToken cancelled = StopToken::with_flag();
  cancelled.request_cancel();
  auto stopped = run_maintenance_check(command(slow), tmp_.path(), cancelled);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "the job was cancelled");

  auto refused = run_maintenance_check(command("/bin/sh"), tmp_.path(), StopToken{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Shell and environment-wrapper commands are not maintenance checks");
}

TEST_F(MaintenanceCheckTest, ChecksRunWithoutSecretVariables) {
  ScopedEnv secret("MY_API_KEY", "abc");
  const fs::path p = program("show-vars", "[ \"$1\" = --version ] && exit 0\nenv\n");
  auto r = run_maintenance_check(command(p), tmp_.path(), StopToken{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_text.find("MY_API_KEY"), std::string::npos);
}

class MaintenanceGitTest : public ::testing::Test {
 protected:
  void SetUp() override { sb_.git_init(sb_.work()); }
  Sandbox sb_;
};

TEST_F(MaintenanceGitTest, AnAnswerOverFourMebibytesIsAnError) {
  {
    std::ofstream big(sb_.work() / "big.txt");
    big << std::string(5 * 1024 * 1024, 'z');
  }
  sb_.git({"add", "big.txt"}, sb_.work());
  sb_.git({"commit", "-qm", "big"}, sb_.work());
  auto r = maintenance_git_run(sb_.work(), {"show", "HEAD:big.txt"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "git show HEAD:big.txt printed more than 4 MiB");
  // The tool runner keeps the flag for its callers.
  ChildCommand cat("/bin/sh");
  cat.arg("-c").arg("head -c 4194305 /dev/zero");
  auto tool = run_tool_timed(cat, 30, StopToken{});
  ASSERT_TRUE(tool.ok());
  EXPECT_TRUE(tool->truncated());
}

TEST_F(MaintenanceGitTest, PlantedHooksDoNotRunAndTheGithubTokenStaysOut) {
  ScopedEnv token("GH_TOKEN", "ghp_0123456789abcdefghij0123456789abcdef");
  const fs::path marker = sb_.dir().path() / "hook-ran";
  const fs::path hook = sb_.work() / ".git" / "hooks" / "pre-commit";
  std::ofstream(hook) << "#!/bin/sh\nenv > " << marker.string() << "\n";
  ::chmod(hook.c_str(), 0755);
  std::ofstream(sb_.work() / "a.txt") << "a\n";
  ASSERT_TRUE(maintenance_git_run(sb_.work(), {"add", "a.txt"}).ok());
  auto committed = maintenance_git_run(
      sb_.work(), {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-qm", "a"});
  ASSERT_TRUE(committed.ok()) << committed.error().to_string();
  EXPECT_FALSE(fs::exists(marker));
  // What git itself sees: an alias that runs a shell shows its environment.
  const fs::path env_file = sb_.dir().path() / "git-env";
  ASSERT_TRUE(maintenance_git_run(sb_.work(), {"-c", "alias.envdump=!env > " + env_file.string(), "envdump"}).ok());
  std::ifstream in(env_file);
  const std::string env(std::istreambuf_iterator<char>(in), {});
  EXPECT_FALSE(env.empty());
  EXPECT_EQ(env.find("GH_TOKEN"), std::string::npos);
}

}  // namespace
}  // namespace qh::test
