/*
 * Runs small shell and system programs on a pseudo-terminal from pty_open_pair and
 * pty_start_child, reading the master side. The tests expect several things: output arrives with
 * CR LF line endings, the child leads a new session with the terminal as its controlling tty, and
 * it starts with default signal state and only descriptors 0 to 2. The child also honours the
 * command's PATH and directory, reports exec failures as OS errors, and waits on a start hook.
 * pty_child_end escalates from SIGHUP to SIGKILL. run_on_pty drops the parent's slave handle
 * before reading so that the end of output can be seen.
 */
#include "process_group/pty_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "process_group/proc_scan.h"
#include "process_group/child_command.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

using namespace std::chrono_literals;

// Everything the child writes until its side of the terminal is gone; fails
// the test after 20 seconds.
std::string read_to_end(int master) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd p {
      master, POLLIN, 0
    };
    // The 100 ms poll keeps the deadline checked while the child is silent; a timeout or failed
    // poll just goes round again.
    if (::poll(&p, 1, 100) <= 0) continue;
    auto n = platform::pty_read(master, buf, sizeof buf);
    if (!n.ok()) {
      ADD_FAILURE() << n.error().to_string();
      break;
    }
    // A zero-length read means no one holds the slave side any more, which is how the end of
    // output is seen.
    if (*n == 0) return out;
    out.append(buf, *n);
  }
  ADD_FAILURE() << "no end of output; so far: " << out;
  return out;
}

struct Ran {
  std::string output;
  // Stays -1 when the pair cannot be opened, the start fails or wait fails.
  int status = -1;
};

Ran run_on_pty(const ChildCommand& cmd, platform::WindowSize size = {80, 24}) {
  auto pair = pty_open_pair(size);
  if (!pair.ok()) {
    ADD_FAILURE() << pair.error().to_string();
    return {};
  }
  auto child = pty_start_child(cmd, pair->slave);
  if (!child.ok()) {
    ADD_FAILURE() << child.error().to_string();
    return {};
  }
  // The parent's copy of the slave must close here: while it is open the master never reports end
  // of output and read_to_end would run into its 20 second deadline.
  pair->slave.reset();
  Ran ran;
  ran.output = read_to_end(pair->master.get());
  auto status = child->wait();
  if (status.ok()) ran.status = *status;
  return ran;
}

TEST(PtyChild, ExitStatusAndOutputComeThroughAndEndOfOutputIsSeen) {
  ChildCommand cmd("/bin/sh");
  cmd.arg("-c").arg("printf 'one\\ntwo\\n'; exit 3");
  const Ran ran = run_on_pty(cmd);
  // The terminal's output processing turns each "\n" the child writes into "\r\n".
  EXPECT_EQ(ran.output, "one\r\ntwo\r\n");
  ASSERT_TRUE(WIFEXITED(ran.status));
  EXPECT_EQ(WEXITSTATUS(ran.status), 3);
}

TEST(PtyChild, TheTerminalIsTheChildsControllingTerminalInANewSessionOfItsOwn) {
  ChildCommand cmd("/bin/sh");
  // Fields 6 and 7 of stat: the session id and the controlling terminal.
  cmd.arg("-c").arg("read -r a b c d e sid tty rest </proc/self/stat; echo \"$$ $sid $tty\"; stty size");
  const Ran ran = run_on_pty(cmd, {100, 30});
  const auto lines = split_lines(ran.output);
  ASSERT_EQ(lines.size(), 2u) << ran.output;
  std::istringstream first{std::string(lines[0])};
  std::string pid, sid, tty;
  first >> pid >> sid >> tty;
  // A shell's pid equals its session id only when it leads a session of its own; a tty field of 0
  // would mean no controlling terminal.
  EXPECT_EQ(pid, sid);
  EXPECT_NE(tty, "0");
  // stty size prints rows then columns, so the {100, 30} size given to the pair reads back as "30
  // 100".
  EXPECT_EQ(trim(lines[1]), "30 100");
}

TEST(PtyChild, SignalDispositionsAndMaskStartAtTheirDefaults) {
  // Ignored dispositions and the blocked mask normally survive exec, so all-zero SigIgn and SigBlk
  // in the child show that the start reset what the parent set here.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_term {
  }, old_hup{};
  ::sigaction(SIGTERM, &ignore, &old_term);
  ::sigaction(SIGHUP, &ignore, &old_hup);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  ChildCommand cmd("/bin/cat");
  cmd.arg("/proc/self/status");
  // The parent's own signal state is restored right after the run so that later tests in the
  // process are unaffected.
  const Ran ran = run_on_pty(cmd);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  EXPECT_NE(ran.output.find("SigIgn:\t0000000000000000"), std::string::npos) << ran.output;
  EXPECT_NE(ran.output.find("SigBlk:\t0000000000000000"), std::string::npos) << ran.output;
}

TEST(PtyChild, OnlyTheTerminalIsInherited) {
  // A descriptor the parent left open to children is not passed on.
  const int leaked = ::fcntl(STDERR_FILENO, F_DUPFD, 40);
  // F_DUPFD returns the lowest free descriptor at or above 40, without close-on-exec, so a plain
  // fork and exec would hand it to ls.
  ASSERT_GE(leaked, 40);
  ChildCommand cmd("/bin/ls");
  cmd.arg("/proc/self/fd");
  const Ran ran = run_on_pty(cmd);
  ::close(leaked);
  // ls itself holds the directory it lists open as 3.
  EXPECT_EQ(ran.output, "0  1  2  3\r\n");
}

TEST(PtyChild, ProgramIsFoundOnTheCommandsOwnPathAndRunsInItsDirectory) {
  test::TempDir tmp;
  // The script exists only under tmp/bin, so running it proves the lookup used the PATH set on the
  // command rather than the test's own.
  const auto prog = tmp.write("bin/qh-pty-only-here", "#!/bin/sh\necho \"here in $(pwd)\"\n");
  std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(tmp / "work");
  ChildCommand cmd("qh-pty-only-here");
  cmd.env_set("PATH", (tmp / "bin").string() + ":/usr/bin:/bin").current_dir(tmp / "work");
  const Ran ran = run_on_pty(cmd);
  EXPECT_EQ(ran.output, "here in " + (tmp / "work").string() + "\r\n");
}

TEST(PtyChild, AProgramThatCannotBeExecutedFailsTheStart) {
  test::TempDir tmp;
  auto pair = pty_open_pair({80, 24});
  ASSERT_TRUE(pair.ok());
  ChildCommand missing("qh-no-such-program-anywhere");
  // PATH holds only the empty temp directory, so the name is found nowhere and the start fails
  // with ENOENT.
  missing.env_set("PATH", tmp.path().string());
  auto child = pty_start_child(missing, pair->slave);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().os_error(), ENOENT);

  // A regular file without any execute bit fails with EACCES; the same slave is reused for all
  // three failed starts.
  const auto plain = tmp.write("plain", "not a program");
  auto denied = pty_start_child(ChildCommand(plain.string()), pair->slave);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().os_error(), EACCES);

  ChildCommand nowhere("/bin/true");
  // The working directory does not exist, and the failure to enter it is reported as ENOENT.
  nowhere.current_dir(tmp / "gone");
  auto no_dir = pty_start_child(nowhere, pair->slave);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().os_error(), ENOENT);
  // The failed children were reaped: none is left behind.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// The hook runs while the child exists but its program has not started; a
// hook that fails ends the child without the program ever running.
TEST(PtyChild, TheProgramStartsOnlyAfterTheHookLetsIt) {
  test::TempDir tmp;
  const auto marker = tmp / "ran";
  ChildCommand cmd("/bin/sh");
  cmd.arg("-c").arg("touch '" + marker.string() + "'; echo ran");
  {
    auto pair = pty_open_pair({80, 24});
    ASSERT_TRUE(pair.ok());
    pid_t seen = 0;
    auto child = pty_start_child(cmd, pair->slave, [&](pid_t pid) {
      // The hook gets the child's pid; kill with signal 0 only checks that the process exists.
      seen = pid;
      EXPECT_EQ(::kill(pid, 0), 0);
      // Held back: the program does not run while the hook does.
      const auto until = std::chrono::steady_clock::now() + 200ms;
      while (std::chrono::steady_clock::now() < until) {
        EXPECT_FALSE(std::filesystem::exists(marker));
        ::poll(nullptr, 0, 10);
      }
      // An ok status lets the program go on to run, which the "ran" output and the marker below
      // confirm.
      return ok_status();
    });
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    pair->slave.reset();
    EXPECT_EQ(child->pid(), seen);
    EXPECT_EQ(read_to_end(pair->master.get()), "ran\r\n");
    ASSERT_TRUE(child->wait().ok());
    EXPECT_TRUE(std::filesystem::exists(marker));
  }
  std::filesystem::remove(marker);
  auto pair = pty_open_pair({80, 24});
  ASSERT_TRUE(pair.ok());
  // A failing hook's error becomes the start's error with its text unchanged, and the program
  // never runs.
  auto refused = pty_start_child(cmd, pair->slave, [](pid_t) -> Status { return AppError("not on record"); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "not on record");
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // reaped
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(PtyChild, AnEmptyProgramRunsTheDefaultShell) {
  test::TempDir tmp;
  const auto shell = tmp.write("myshell", "#!/bin/sh\necho \"shell with $# arguments\"\n");
  std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
  // With an empty program the child runs $SHELL, and "ignored" is dropped, so the script reports 0
  // arguments.
  ChildCommand cmd("");
  cmd.arg("ignored").env_set("SHELL", shell.string());
  EXPECT_EQ(run_on_pty(cmd).output, "shell with 0 arguments\r\n");
}

TEST(PtyChild, EndingSendsHangUpAndThenKillsAChildThatIgnoresIt) {
  struct PtyChildCase {
    const char* script;
    int ended_by;
  };
  const PtyChildCase cases[] = {
      {"echo up; while :; do sleep 1; done", SIGHUP},
      {"trap '' HUP; echo up; while :; do sleep 1; done", SIGKILL},
  };
  for (const PtyChildCase& c : cases) {
    auto pair = pty_open_pair({80, 24});
    ASSERT_TRUE(pair.ok());
    ChildCommand cmd("/bin/sh");
    cmd.arg("-c").arg(c.script);
    auto child = pty_start_child(cmd, pair->slave);
    ASSERT_TRUE(child.ok());
    char buf[16];
    // Waiting for the first output means the shell has already run its trap line before
    // pty_child_end is called; a hang-up sent earlier could arrive before the trap was set.
    ASSERT_TRUE(platform::pty_read(pair->master.get(), buf, sizeof buf).ok());
    // The child leads its own session, so its pid is also its process group id, used below to kill
    // whatever it started.
    const pid_t group = child->pid();
    pty_child_end(*child);
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    // The first shell dies of SIGHUP; the second ignores it, so a SIGKILL status shows that
    // pty_child_end followed up.
    ASSERT_TRUE(WIFSIGNALED(*status)) << c.script;
    EXPECT_EQ(WTERMSIG(*status), c.ended_by) << c.script;
    // The shell's `sleep`, which ignores the hang-up as the shell did, would
    // outlive the test by up to a second.
    ::kill(-group, SIGKILL);
    EXPECT_EQ(test::eventually_empty([group] { return test::live_processes_in_group(group); }),
              std::vector<pid_t>{});
  }
}

}  // namespace
}  // namespace qh
