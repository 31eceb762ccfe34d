/*
 * Tests the service manager layer: parsers for launchctl print and systemctl show output, the
 * status builders on top of them, the text describing a failed child command, and the start, stop,
 * restart and log operations for launchd and systemd user units. Operations run through a
 * RecordingRunner inside a ServiceContext. Each test scripts answers for exact command lines, then
 * checks the calls made, in order. The last two tests check that runner errors pass through
 * unchanged and that the bounded runner names a command it could not start.
 */
#include "service/service_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "service/health.h"
#include "service/service_files.h"
#include "support/temp_dir.h"
#include "service/recording_runner.h"

namespace qh {
namespace {

using Calls = std::vector<std::string>;

// A KeyProbe that always reports false, so every context in these tests has a probe.
class NoKeys final : public KeyProbe {
 public:
  Result<bool> can_authenticate() override { return false; }
};

// dir, runner and keys are declared before ctx, so they are already built when ctx takes
// references to them. ctx's three paths are home, data and config under the temp dir, and uid 501
// yields the gui/501 domain.
struct Fixture {
  test::TempDir dir;
  test::RecordingRunner runner;
  NoKeys keys;
  ServiceContext ctx;
  explicit Fixture(ServiceManager::Kind kind)
      : ctx{dir / "home", dir / "data", dir / "config", ServiceManager{kind, 501}, std::chrono::seconds(10), runner,
            keys} {}
};

// The launchd target is the gui/<uid> domain followed by the label, with uid 501 from Fixture.
const std::string kTarget = "gui/501/dev.quillhart.mcp-serve";

// The value after "=" is trimmed on both sides. The key must match whole, so "pid" never matches
// "pidfile". The first match wins, so "state" gives running and not later. An absent key gives
// nullopt.
TEST(ServiceManager, LaunchctlPrintValue) {
  const std::string output =
      "gui/501/x = {\n\tpidfile = /tmp/p\n\tstate = running\n\tpid   =  412 \n\tlast exit code = 0\n"
      "\tstate = later\n}\n";
  const struct {
    std::string key;
    std::optional<std::string> value;
  } cases[] = {
      {"state", "running"}, {"pid", "412"}, {"last exit code", "0"}, {"pidfile", "/tmp/p"}, {"missing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(launchctl_print_value(output, c.key), c.value) << c.key;
  EXPECT_EQ(launchctl_print_value("pidfile = x\n", "pid"), std::nullopt);
}

// Unlike the launchctl parser, a value keeps its spaces (" running "), but a trailing CR is
// dropped. An absent key gives an empty string, not nullopt. The key must be followed by "=", so
// ActiveStateX is not a match.
TEST(ServiceManager, SystemctlShowValue) {
  const std::string output = "ActiveState=active\r\nSubState= running \nMainPID=0\nActiveStateX=no\n";
  EXPECT_EQ(systemctl_show_value(output, "ActiveState"), "active");
  EXPECT_EQ(systemctl_show_value(output, "SubState"), " running ");
  EXPECT_EQ(systemctl_show_value(output, "MainPID"), "0");
  EXPECT_EQ(systemctl_show_value(output, "Result"), "");
  EXPECT_EQ(systemctl_show_value("ActiveStateX=no\n", "ActiveState"), "");
}

// pid is taken only as a number that fits in 32 bits. "+7" is accepted, while 99999999999 and "x"
// give none. running follows state equal to running. Exit 113 reads as not loaded, whatever the
// output says. A missing state shows as unknown and a missing exit code as none.
TEST(ServiceManager, LaunchdStatusReader) {
  const struct {
    int exit;
    std::string out, detail;
    std::optional<uint32_t> pid;
    bool running;
  } cases[] = {
      {0, "state = running\npid = 412\nlast exit code = 0\n", "running (last exit code 0)", 412, true},
      {0, "state = running\npid = +7\n", "running (last exit code none)", 7, true},
      {0, "pid = 99999999999\nlast exit code = 1\n", "unknown (last exit code 1)", std::nullopt, false},
      {0, "state = waiting\npid = x\n", "waiting (last exit code none)", std::nullopt, false},
      {113, "Could not find service", "not loaded", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const ServiceStatus s = launchd_status_from_print(test::ran(c.out, "", c.exit));
    EXPECT_EQ(s.detail, c.detail) << c.out;
    EXPECT_EQ(s.pid, c.pid) << c.out;
    EXPECT_EQ(s.running, c.running) << c.out;
  }
}

// A MainPID of 0 or empty gives no pid. ActiveState activating does not count as running. Missing
// fields leave gaps in the detail, as in "activating/ (result , restarts )".
TEST(ServiceManager, SystemdStatusReader) {
  const struct {
    std::string out, detail;
    std::optional<uint32_t> pid;
    bool running;
  } cases[] = {
      {"ActiveState=active\nSubState=running\nMainPID=0\nNRestarts=2\nResult=success\n",
       "active/running (result success, restarts 2)", std::nullopt, true},
      {"ActiveState=active\nSubState=running\nMainPID=4242\nNRestarts=0\nResult=success\n",
       "active/running (result success, restarts 0)", 4242, true},
      {"ActiveState=failed\nSubState=failed\nMainPID=\nNRestarts=5\nResult=exit-code\n",
       "failed/failed (result exit-code, restarts 5)", std::nullopt, false},
      {"ActiveState=activating\nMainPID=12\n", "activating/ (result , restarts )", 12, false},
  };
  for (const auto& c : cases) {
    const ServiceStatus s = systemd_status_from_show(c.out);
    EXPECT_EQ(s.detail, c.detail) << c.out;
    EXPECT_EQ(s.pid, c.pid) << c.out;
    EXPECT_EQ(s.running, c.running) << c.out;
  }
}

TEST(ServiceManager, CommandFailureDetail) {
  const struct {
    ChildRunResult out;
    std::string detail;
  } cases[] = {
      // Standard error's lines, then standard output's, each line shown safely.
      {test::ran(" out \n", " err\n", 3), "exit 3 err\nout"},
      {test::ran("more\n", "first\r\n\x1b[2Jsecond\n", 3), "exit 3 first\n\\u{1b}[2Jsecond\nmore"},
      {test::ran("", "only err\n", 1), "exit 1 only err"},
      {test::ran("only out", "", 5), "exit 5 only out"},
      {test::ran("", "", -1), "exit -1 "},
  };
  for (const auto& c : cases) EXPECT_EQ(command_failure_detail(c.out), c.detail);
}

// A daemon-reload that cannot reach the bus gets its own message with advice. Other failures, such
// as show, name the full command, then "failed:" and the trimmed standard error.
TEST(ServiceManager, SystemctlUserFailures) {
  Fixture f(ServiceManager::Kind::SystemdUser);
  f.runner.answer("systemctl --user daemon-reload", 1, "", "Failed to connect to bus: No medium found\n");
  EXPECT_EQ(systemctl_user(f.ctx, {"daemon-reload"}).error().to_string(),
            "systemctl --user cannot reach your user session (Failed to connect to bus: No medium found). Log in "
            "with a desktop or SSH session that has one, or print a system unit with `quillhart service install "
            "--system-print`");
  f.runner.answer("systemctl --user show quillhart-mcp.service --property=ActiveState,SubState,MainPID,NRestarts,Result",
                  1, "", "  Unit name is bad\n");
  EXPECT_EQ(service_status(f.ctx).error().to_string(),
            "systemctl --user show quillhart-mcp.service --property=ActiveState,SubState,MainPID,NRestarts,Result "
            "failed: Unit name is bad");
}

// Unscripted calls succeed with empty output. So stop's LoadState probe does not see not-found,
// and stop goes ahead. For systemd, start and restart take no notice of the file path.
TEST(ServiceManager, SystemdOperationsIssueTheseCalls) {
  Fixture f(ServiceManager::Kind::SystemdUser);
  ASSERT_TRUE(service_start(f.ctx, "/ignored").ok());
  ASSERT_TRUE(service_restart(f.ctx, "/ignored").ok());
  ASSERT_TRUE(service_stop(f.ctx).ok());
  EXPECT_EQ(f.runner.calls, (Calls{"systemctl --user start quillhart-mcp.service",
                                   "systemctl --user restart quillhart-mcp.service",
                                   "systemctl --user show quillhart-mcp.service --property=LoadState",
                                   "systemctl --user stop quillhart-mcp.service"}));

  // When LoadState is not-found, stop succeeds without issuing a stop.
  Fixture gone(ServiceManager::Kind::SystemdUser);
  gone.runner.answer("systemctl --user show quillhart-mcp.service --property=LoadState", 0, "LoadState=not-found\n");
  ASSERT_TRUE(service_stop(gone.ctx).ok());
  EXPECT_EQ(gone.runner.calls, (Calls{"systemctl --user show quillhart-mcp.service --property=LoadState"}));
}

// Every launchd operation begins with print, and exit 113 means the service is not loaded. Stop
// skips bootout when nothing is loaded. Start kickstarts a loaded service or bootstraps the plist
// into gui/501. Restart uses kickstart -k.
TEST(ServiceManager, LaunchdStopStartRestart) {
  const std::string print = "launchctl print " + kTarget;
  {
    Fixture f(ServiceManager::Kind::Launchd);
    f.runner.answer(print, 113);
    ASSERT_TRUE(service_stop(f.ctx).ok());
    EXPECT_EQ(f.runner.calls, (Calls{print}));
  }
  {
    Fixture f(ServiceManager::Kind::Launchd);
    f.runner.answer("launchctl bootout " + kTarget, 5, "", "Boot-out failed: 5: Input/output error\n");
    EXPECT_EQ(service_stop(f.ctx).error().to_string(),
              "launchctl could not stop dev.quillhart.mcp-serve: exit 5 Boot-out failed: 5: Input/output error");
    EXPECT_EQ(f.runner.calls, (Calls{print, "launchctl bootout " + kTarget}));
  }
  {
    Fixture f(ServiceManager::Kind::Launchd);
    ASSERT_TRUE(service_start(f.ctx, "/p.plist").ok());
    EXPECT_EQ(f.runner.calls, (Calls{print, "launchctl kickstart " + kTarget}));
  }
  {
    Fixture f(ServiceManager::Kind::Launchd);
    f.runner.answer(print, 113);
    ASSERT_TRUE(service_start(f.ctx, "/p.plist").ok());
    EXPECT_EQ(f.runner.calls, (Calls{print, "launchctl bootstrap gui/501 /p.plist"}));
  }
  {
    Fixture f(ServiceManager::Kind::Launchd);
    ASSERT_TRUE(service_restart(f.ctx, "/p.plist").ok());
    EXPECT_EQ(f.runner.calls, (Calls{print, "launchctl kickstart -k " + kTarget}));
  }
  {
    // Unloaded: a restart is a start, and fails as one.
    Fixture f(ServiceManager::Kind::Launchd);
    f.runner.answer(print, 113);
    f.runner.answer("launchctl bootstrap gui/501 /p.plist", 5, "", "Bootstrap failed: 5\n");
    EXPECT_EQ(service_restart(f.ctx, "/p.plist").error().to_string(),
              "launchctl could not start dev.quillhart.mcp-serve: exit 5 Bootstrap failed: 5");
    EXPECT_EQ(f.runner.calls, (Calls{print, "launchctl bootstrap gui/501 /p.plist"}));
  }
  {
    Fixture f(ServiceManager::Kind::Launchd);
    f.runner.answer("launchctl kickstart -k " + kTarget, 1, "", "nope\n");
    EXPECT_EQ(service_restart(f.ctx, "/p.plist").error().to_string(),
              "launchctl could not restart dev.quillhart.mcp-serve: exit 1 nope");
  }
}

// For launchd, logs are read straight from data/logs/mcp-serve.log. A missing file gives an error
// that includes the system's reason. CRLF becomes LF, only the last N lines are kept, and the
// result always ends in a newline, so an empty file or N of 0 gives "\n".
TEST(ServiceManager, LaunchdLogsKeepTheNewestLines) {
  Fixture f(ServiceManager::Kind::Launchd);
  const std::filesystem::path log = f.dir / "data/logs/mcp-serve.log";
  EXPECT_EQ(read_service_logs(f.ctx, 50).error().to_string(),
            "no log yet at " + log.string() + ": No such file or directory");
  f.dir.write("data/logs/mcp-serve.log", "");
  EXPECT_EQ(read_service_logs(f.ctx, 50).value(), "\n");
  f.dir.write("data/logs/mcp-serve.log", "one\r\ntwo\nthree");
  EXPECT_EQ(read_service_logs(f.ctx, 50).value(), "one\ntwo\nthree\n");
  EXPECT_EQ(read_service_logs(f.ctx, 2).value(), "two\nthree\n");
  EXPECT_EQ(read_service_logs(f.ctx, 0).value(), "\n");
}

// Each read asks journalctl for --lines N and passes its standard output through untouched. On
// failure only the trimmed standard error is shown.
TEST(ServiceManager, JournalctlLogs) {
  Fixture f(ServiceManager::Kind::SystemdUser);
  const std::string call = "journalctl --user --unit quillhart-mcp.service --lines 7 --no-pager";
  f.runner.answer(call, 0, "  line one\nline two  \n");
  EXPECT_EQ(read_service_logs(f.ctx, 7).value(), "  line one\nline two  \n");
  f.runner.answer(call, 1, "", " No journal files were found.\n");
  EXPECT_EQ(read_service_logs(f.ctx, 7).error().to_string(), "journalctl --user failed: No journal files were found.");
  EXPECT_EQ(f.runner.calls, (Calls{call, call}));
}

// A runner error comes back as it is, with no wrapping, from status, stop and log reads alike.
TEST(ServiceManager, RunnerErrorsPassThrough) {
  class Broken final : public CommandRunner {
   public:
    Result<ChildRunResult> run(const std::vector<std::string>&) override { return AppError("cannot run x"); }
  } broken;
  NoKeys keys;
  test::TempDir dir;
  ServiceContext ctx{dir.path(), dir.path(), dir.path(), ServiceManager{}, std::chrono::seconds(10), broken, keys};
  EXPECT_EQ(service_status(ctx).error().to_string(), "cannot run x");
  EXPECT_EQ(service_stop(ctx).error().to_string(), "cannot run x");
  EXPECT_EQ(read_service_logs(ctx, 1).error().to_string(), "cannot run x");
}

// The real runner joins the argument words with spaces when it names a program it could not start.
TEST(ServiceManager, BoundedRunnerNamesTheCommandItCouldNotRun) {
  BoundedCommandRunner runner;
  auto run = runner.run({"/nonexistent/launchctl", "print", "gui/1"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message(), "cannot run /nonexistent/launchctl print gui/1");
}

}  // namespace
}  // namespace qh
