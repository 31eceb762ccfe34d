// A test sandbox ends every process it caused, before its folders go: a
// daemon that a command started in the background, the programs of its
// sessions, and a daemon that only starts while the sandbox is ending.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"
#include "daemon/protocol/daemon_paths.h"
#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "process_group/proc_scan.h"
#include "support/build_paths.h"
#include "support/daemon_sandbox.h"
#include "support/pty_sessions.h"
#include "support/run_binary.h"
#include "support/thread_exit_hold.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

bool holds(const std::vector<pid_t>& pids, pid_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// A plain sandbox has no daemon of its own to stop, yet `daemon new` starts
// one in the background, with a session program under it: both inherit the
// sandbox's mark, and both are gone once the sandbox is.
TEST(SandboxTeardown, ADaemonThatACommandStartedEndsWithThePlainSandbox) {
  std::string mark;
  {
    Sandbox sb;
    mark = sb.marker_entry();
    const RunResult made = sb.run({"daemon", "new"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const DaemonPaths paths = daemon_paths_in(sb.data_home());
    auto pid_text = read_file_limited(paths.pid, 64);
    ASSERT_TRUE(pid_text.ok());
    const pid_t daemon = static_cast<pid_t>(std::stol(*pid_text));
    EXPECT_TRUE(holds(live_processes_with_env(mark), daemon)) << "the daemon lost the mark";
    // And the session's shell, which the daemon starts a moment after it
    // answers.
    EXPECT_TRUE(wait_for([&] { return live_processes_with_env(mark).size() >= 2; }));
  }
  const std::vector<pid_t> left = live_processes_with_env(mark);
  EXPECT_EQ(left, std::vector<pid_t>{});
  end_processes_carrying(mark);
}

// Of two starts at once, the loser's process may reach the daemon's lock only
// after the winner has stopped: on a busy machine, just as the sandbox ends
// and has stopped the daemon it found. It then serves, in a data home about
// to be removed, with nobody left to stop it. Here that process is held by
// flock(1) until the winner lets go of the lock.
TEST(SandboxTeardown, ADaemonThatStartsWhileTheSandboxEndsIsEndedWithIt) {
  if (!fs::exists("/usr/bin/flock")) GTEST_SKIP() << "no /usr/bin/flock";
  std::string mark;
  std::optional<ChildProcess> late;
  {
    DaemonSandbox d;
    d.start();
    mark = d.sb().marker_entry();
    const fs::path lock = d.paths().dir / "daemon.lock";
    ChildCommand command("/bin/sh");
    command.env_clear();
    for (const auto& [name, value] : d.sb().env) command.env_set(name, value);
    command.args({"-c", "/usr/bin/flock \"$1\" true && exec \"$0\" daemon run", quillhart_binary(), lock.string()})
        .current_dir(d.sb().work())
        .stdin_mode(Stdio::Null)
        .stdout_mode(Stdio::Null)
        .stderr_mode(Stdio::Null)
        .grouping(ProcessGrouping::NewSession);
    auto spawned = command.spawn();
    ASSERT_TRUE(spawned.ok()) << spawned.error().to_string();
    late.emplace(std::move(spawned).value());
    ASSERT_TRUE(wait_for([&] { return flock_has_waiter(lock); }));
  }
  const std::vector<pid_t> left = live_processes_with_env(mark);
  EXPECT_EQ(left, std::vector<pid_t>{});
  end_processes_carrying(mark);
  (void)late->wait();
}

}  // namespace
}  // namespace qh::test
