// The program entry: hidden worker invocations, exit statuses and the
// standard descriptors.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_binary.h"
#include "support/build_paths.h"

namespace qh::test {
namespace {

constexpr const char* kUuid = "6f1c6a7e-1f2b-4c3d-8e9f-0a1b2c3d4e5f";

// Every hidden worker flag is tried with missing, extra or malformed arguments. A row with status
// 1 is refused by the worker itself, the row with 0 finds nothing to do, and a row with 2 is not
// taken as a worker flag, so ordinary argument parsing rejects it.
TEST(HiddenWorkers, InvocationChecksAndStatuses) {
  struct EntryCase {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Each case also requires empty standard output. Every non-scheduler case requires an empty
  // standard error too.
  const std::vector<EntryCase> cases = {
      {{"--quillhart-scheduler"}, 1, "quillhart scheduler: Invalid scheduler invocation\n"},
      {{"--quillhart-scheduler", "/a", "/b"}, 1, "quillhart scheduler: Invalid scheduler invocation\n"},
      // The three other workers never print.
      {{"--quillhart-conversation-worker", "/d", kUuid, "0"}, 1, ""},
      {{"--quillhart-conversation-worker", "/d", kUuid, "x"}, 1, ""},
      {{"--quillhart-conversation-worker", "/d", kUuid, "-3"}, 1, ""},
      {{"--quillhart-conversation-worker", "/d", "not-a-uuid", "1"}, 1, ""},
      {{"--quillhart-conversation-worker", "/d", kUuid}, 1, ""},
      // A store (made in the sandbox's work directory) without that conversation.
      {{"--quillhart-conversation-worker", "d", kUuid, "1"}, 1, ""},
      {{"--quillhart-github-poll", "/d", kUuid, "3"}, 1, ""},
      {{"--quillhart-github-poll", "/d", kUuid, "x", kUuid}, 1, ""},
      {{"--quillhart-github-poll", "/d", kUuid, "3", "gen"}, 1, ""},
      // A store (made in the work directory) without that automation: nothing to do.
      {{"--quillhart-github-poll", "d", kUuid, "3", kUuid}, 0, ""},
      {{"--quillhart-automation-worker", "/d"}, 1, ""},
      {{"--quillhart-automation-worker", "/d", std::string("\xff")}, 1, ""},
      {{"--quillhart-automation-worker", "/d", kUuid}, 1, ""},
      // Recognised only as the very first argument and only in this spelling.
      {{"status", "--quillhart-scheduler"}, 2, ""},
      {{"--quillhart-scheduler=/d"}, 2, ""},
      {{"--Quillhart-scheduler", "/d"}, 2, ""},
  };
  // All cases share one sandbox, so the relative store path "d" in two cases points into the same
  // work directory.
  Sandbox sb;
  for (const auto& c : cases) {
    auto r = sb.run(c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.out, "");
    // For status 2 only the parser's error prefix is compared, because the rest of the message
    // names the offending argument.
    if (c.status != 2) {
      EXPECT_EQ(r.err, c.err) << c.args[0];
    } else {
      EXPECT_NE(r.err.find("error: unexpected argument '--"), std::string::npos) << r.err;
    }
  }
}

TEST(Entry, VersionAndHelpExitZero) {
  Sandbox sb;
  auto v = sb.run({"-V"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "quillhart 0.8.0\n");
  EXPECT_EQ(v.err, "");
  EXPECT_EQ(sb.run({"--version"}).out, "quillhart 0.8.0\n");

  auto h = sb.run({"--help"});
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_EQ(h.err, "");
  // rfind with position 0 only matches at the start, so this is a prefix test on the help text.
  EXPECT_EQ(h.out.rfind("Quillhart discovers native coding-agent sessions", 0), 0u);
  // The newline and two-space indent match the memory subcommand as an entry in the command list,
  // not a mention elsewhere.
  EXPECT_NE(h.out.find("\n  memory "), std::string::npos);
}

// A closed descriptor 1 could be handed to the next file the program opens. The help run must
// still exit 0, with no signal and nothing on standard error.
TEST(Entry, ClosedStandardOutputIsNotReused) {
  Sandbox sb;
  RunOptions o;
  o.args = {"--help"};
  o.close_stdout = true;
  auto r = sb.run(o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.err, "");
}

// Standard output is a pipe whose reader is already gone: the write fails
// instead of the process dying of SIGPIPE.
TEST(Entry, PipeClosedByTheReaderDoesNotKill) {
  // The read end is closed before forking, so no process can read the pipe once the child writes
  // its help text.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the child, SIGPIPE is reset to the default action, so a write that the program does not
  // guard would kill the process. Standard output goes to the reader-less pipe and standard error
  // to /dev/null.
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(fds[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    char* argv[] = {const_cast<char*>(qh::test::quillhart_binary()), const_cast<char*>("--help"), nullptr};
    ::execv(argv[0], argv);
    // 127 is reached only if execv fails, and then the parent's exit-status check fails.
    _exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The message naming the signal is printed only when the expectation fails, that is, when the
  // child was signaled.
  EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Entry, DeletedWorkingDirectoryIsASystemError) {
  Sandbox sb;
  const auto gone = sb.dir() / "gone";
  std::filesystem::create_directories(gone);
  RunOptions o;
  o.program = "/bin/sh";
  // The shell gets "sh" as $0, the directory as $1 and the binary as $2. It enters the directory,
  // removes it and execs `status`, so the binary starts in a working directory that no longer
  // exists.
  o.args = {"-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" status", "sh", gone.string(), qh::test::quillhart_binary()};
  auto r = sb.run(o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The system's error text follows the program name, with status 1 and nothing on standard
  // output.
  EXPECT_EQ(r.err, "quillhart: No such file or directory\n");
}

TEST(Entry, HandlerErrorIsPrintedWithTheProgramName) {
  Sandbox sb;
  auto handoff = sb.run({"handoff"});
  EXPECT_EQ(handoff.exit_code, 1);
  EXPECT_EQ(handoff.err, "quillhart: no agent has a session in " + sb.work().string() +
                             "; start one with `quillhart run <agent>`\n");
  EXPECT_EQ(handoff.out, "");
}

}  // namespace
}  // namespace qh::test
