/*
 * Checks how ChildCommand builds its child: environment edits on top of the inherited set, PATH
 * lookup in the child's environment, working directory, closing inherited descriptors, an empty
 * signal mask, process grouping, a stdin pipe and a file-size limit. output_of spawns each
 * prepared command in a new session with piped output and runs it through run_bounded_command
 * without an output cap, returning standard output only.
 */
#include "process_group/child_command.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "process_group/bounded.h"
#include "process_group/child_process.h"
#include "process_group/env_overrides.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

// Runs a prepared command to its end and gives its standard output.
std::string output_of(ChildCommand cmd) {
  // Overrides whatever stdio and grouping the caller set, so every command here is run the same
  // way.
  cmd.stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe).grouping(ProcessGrouping::NewSession);
  auto child = cmd.spawn();
  if (!child.ok()) {
    ADD_FAILURE() << child.error().to_string();
    return {};
  }
  auto r = run_bounded_command(*child, 10, kNoOutputCap);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().to_string();
    return {};
  }
  return r->out;
}

TEST(ChildCommand, EnvironmentChangesApplyOverTheInheritedOne) {
  test::EnvOverrides env;
  env.set("QH_T_KEEP", "k").set("QH_T_DROP", "d").set("QH_T_OVER", "old");
  ChildCommand cmd("/bin/sh");
  // ${NAME-unset} prints unset only when the variable is absent, telling removed from empty.
  cmd.arg("-c").arg("echo \"${QH_T_KEEP-unset} ${QH_T_DROP-unset} ${QH_T_OVER-unset} ${QH_T_NEW-unset}\"");
  cmd.env_remove("QH_T_DROP").env_set("QH_T_OVER", "new").env_set("QH_T_NEW", "n");
  EXPECT_EQ(output_of(cmd), "k unset new n\n");

  // A later removal undoes an earlier setting of the same name and the reverse.
  ChildCommand again = cmd;
  // The copy keeps the earlier edits; these two reverse earlier ones for the same names.
  again.env_remove("QH_T_NEW").env_set("QH_T_DROP", "back");
  EXPECT_EQ(output_of(again), "k back new unset\n");
}

TEST(ChildCommand, ClearedEnvironmentKeepsOnlyLaterSettings) {
  test::EnvOverrides env;
  env.set("QH_T_KEEP", "k");
  ChildCommand cmd("/usr/bin/env");
  // Clearing drops both the inherited variables and BEFORE; only settings made after it remain.
  cmd.env_set("BEFORE", "1").env_clear().env_set("AFTER", "2");
  EXPECT_EQ(output_of(cmd), "AFTER=2\n");
  EXPECT_EQ(cmd.resolved_env(), (std::vector<EnvVar>{{"AFTER", "2"}}));
}

TEST(ChildCommand, ProgramIsLookedUpInTheChildsPath) {
  test::TempDir tmp;
  const auto prog = tmp.path() / "qh-only-here";
  {
    std::ofstream f(prog);
    f << "#!/bin/sh\necho found\n";
  }
  std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
  ChildCommand cmd("qh-only-here");
  // Only the temporary directory on the child's PATH holds the program, so the lookup must use the
  // child's PATH, skipping the missing first entry.
  cmd.env_set("PATH", "/nonexistent:" + tmp.path().string());
  EXPECT_EQ(output_of(cmd), "found\n");
}

TEST(ChildCommand, WorkingDirectoryIsSetAndABadOneFailsTheSpawn) {
  test::TempDir tmp;
  ChildCommand cmd("/bin/pwd");
  // -P prints the physical path, so the expected value is canonicalised in case the temporary
  // directory lies behind a symlink.
  cmd.arg("-P").current_dir(tmp.path());
  EXPECT_EQ(output_of(cmd), std::filesystem::canonical(tmp.path()).string() + "\n");

  ChildCommand bad("/bin/pwd");
  bad.current_dir(tmp.path() / "missing");
  auto r = bad.spawn();
  ASSERT_FALSE(r.ok());
  // A missing directory fails the spawn itself with ENOENT, not the child's exit.
  EXPECT_EQ(r.error().os_error(), ENOENT);
}

TEST(ChildCommand, InheritedDescriptorsAreClosedInTheChild) {
  // A descriptor opened without close-on-exec, as a library might leave one.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // At least 3, so it is not one of the standard streams the child is given.
  ASSERT_GE(leaked, 3);
  ChildCommand cmd("/bin/sh");
  cmd.arg("-c").arg("if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then echo open; else echo closed; fi");
  EXPECT_EQ(output_of(cmd), "closed\n");
  ::close(leaked);
}

TEST(ChildCommand, ChildStartsWithNoSignalBlockedAndTheCallersMaskIsKept) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t before;
  // SIGUSR1 is blocked in the caller so the child's empty mask shows a reset, not an inherited
  // state.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
  // The started process itself reads its mask (a shell that starts grep
  // blocks every signal while it waits, and grep could read that instead).
  ChildCommand cmd("/bin/sh");
  cmd.arg("-c").arg("exec grep SigBlk /proc/self/status");
  EXPECT_EQ(output_of(cmd), "SigBlk:\t0000000000000000\n");
  sigset_t after;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, &after), 0);
  // The caller's mask must equal what it was before plus SIGUSR1: spawning changed nothing in it.
  for (int sig = 1; sig < NSIG; ++sig) {
    EXPECT_EQ(sigismember(&after, sig) == 1, sig == SIGUSR1 || sigismember(&before, sig) == 1) << "signal " << sig;
  }
}

TEST(ChildCommand, NewProcessGroupLeadsItsGroupInTheSameSession) {
  ChildCommand cmd("/bin/sh");
  // Fields 5 and 6 are the process group and session: the group must be the child's own pid, the
  // session the caller's.
  cmd.arg("-c").arg("cut -d' ' -f5,6 /proc/$$/stat; echo $$");
  cmd.stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe).grouping(ProcessGrouping::NewProcessGroup);
  auto child = cmd.spawn();
  ASSERT_TRUE(child.ok());
  auto r = run_bounded_command(*child, 10, kNoOutputCap);
  ASSERT_TRUE(r.ok());
  const std::string pid = std::to_string(child->pid());
  EXPECT_EQ(r->out, pid + " " + std::to_string(::getsid(0)) + "\n" + pid + "\n");
}

TEST(ChildCommand, StdinPipeReachesTheChild) {
  ChildCommand cmd("/bin/cat");
  cmd.stdin_mode(Stdio::Pipe).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe).grouping(ProcessGrouping::NewSession);
  auto child = cmd.spawn();
  ASSERT_TRUE(child.ok());
  UniqueFd in = child->take_stdin();
  ASSERT_TRUE(in.valid());
  ASSERT_EQ(::write(in.get(), "hello", 5), 5);
  // Closing the write end gives cat end of file; otherwise it would wait for input until the time
  // limit.
  in.reset();
  auto r = run_bounded_command(*child, 10, kNoOutputCap);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "hello");
}

// A child under a file-size limit cannot write past it: the write fails
// (the child is not killed by SIGXFSZ and can say so), and what it starts
// inherits the limit.
TEST(ChildCommand, FileSizeLimitStopsWritesAtTheLimit) {
  test::TempDir tmp;
  const auto out = tmp / "out";
  ChildCommand cmd("/bin/sh");
  cmd.args({"-c", "head -c 100000 /dev/zero > \"$1\"; echo \"status $?\"", "sh", out.string()});
  // The write past 1001 bytes fails, so head exits with 1 and the file stops at exactly 1001
  // bytes.
  cmd.file_size_limit(1001);
  EXPECT_EQ(output_of(cmd), "status 1\n");
  EXPECT_EQ(std::filesystem::file_size(out), 1001u);

  // The limit is the child's alone.
  ChildCommand free_cmd("/bin/sh");
  free_cmd.args({"-c", "head -c 100000 /dev/zero > \"$1\"; echo \"status $?\"", "sh", out.string()});
  // Without the limit the same command writes all 100000 bytes, so the limit did not stay on the
  // calling process.
  EXPECT_EQ(output_of(free_cmd), "status 0\n");
  EXPECT_EQ(std::filesystem::file_size(out), 100000u);
}

}  // namespace
}  // namespace qh
