/*
 * Tests the process probe in two ways. `parse_ps_probe` turns one line of state, uid and command
 * into a `ProcessProbe`. `probe_process`, `send_sigstop` and `send_sigcont` are then run against a
 * real forked child as it runs, stops and is reaped.
 */
#include "cost_cap/process_probe.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(ProcessProbe, PsOutputTable) {
  struct ProcessProbeCase {
    const char* output;
    ProcessProbe probe;
  };
  // A leading `T` marks stopped, with later state letters ignored, while a lower-case `t` does
  // not. The uid must fit in 32 bits, so 4294967296 and -1 give none, though a leading `+` is
  // accepted. Command words are rejoined with single spaces, and an invalid byte comes back as the
  // UTF-8 replacement character. Every parse here reports the process as existing.
  const std::vector<ProcessProbeCase> cases = {
      {"T      501 claude\n", {true, true, 501u, "claude"}},
      {"S+     0 node\n", {true, false, 0u, "node"}},
      {"Ts   +1000 my agent  program\n", {true, true, 1000u, "my agent program"}},
      {"R 4294967295 x", {true, false, 4294967295u, "x"}},
      {"R 4294967296 x", {true, false, std::nullopt, "x"}},
      {"R -1 x", {true, false, std::nullopt, "x"}},
      {"T 501", {true, true, 501u, std::nullopt}},
      {"t", {true, false, std::nullopt, std::nullopt}},
      {"", {true, false, std::nullopt, std::nullopt}},
      {"S 12 caf\xff", {true, false, 12u, "caf\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_ps_probe(c.output), c.probe);
  }
}

TEST(ProcessProbe, ALiveStoppedAndGoneProcess) {
  // The child waits in `pause` until a signal ends it.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  auto running = probe_process(static_cast<uint32_t>(pid));
  EXPECT_TRUE(running.exists);
  EXPECT_FALSE(running.stopped);
  EXPECT_EQ(running.uid, ::getuid());
  ASSERT_TRUE(send_sigstop(static_cast<uint32_t>(pid)).ok());
  siginfo_t info{};
  // `WNOWAIT` waits until the stop has taken effect without reaping the child, so the next probe
  // reliably sees it stopped.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT), 0);
  EXPECT_TRUE(probe_process(static_cast<uint32_t>(pid)).stopped);
  ASSERT_TRUE(send_sigcont(static_cast<uint32_t>(pid)).ok());
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(probe_process(static_cast<uint32_t>(pid)).exists);
  // Pid 0 is never reported as existing, and signalling it has to fail.
  EXPECT_FALSE(probe_process(0).exists);
  EXPECT_FALSE(send_sigstop(0).ok());
}

}  // namespace
}  // namespace qh
