// The background scheduler as users drive it: `automation scheduler
// start|status|stop|run` on the real binary's processes and their real
// control socket, with start-up races, leftovers of a killed scheduler, a
// runner lock held elsewhere, another user in the way and Ctrl-C in the
// foreground.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <nlohmann/json.hpp>

#include "automations/background/control_client.h"
#include "core/files.h"
#include "core/text.h"
#include "process_group/proc_scan.h"
#include "support/automation_rows.h"
#include "support/build_paths.h"
#include "support/conversation_rows.h"
#include "support/scheduler_sandbox.h"
#include "task_store/task_store.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRunningPrefix = "Background scheduler running;";

// The one status line a scheduler subcommand prints.
nlohmann::json status_line(const RunResult& r) {
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  return nlohmann::json::parse(r.out);
}

TEST(SchedulerCli, StartStatusStopRoundTrip) {
  SchedulerSandbox s;
  auto never = s.run({"automation", "scheduler", "stop"});
  EXPECT_EQ(never.exit_code, 0) << never.err;
  EXPECT_EQ(status_line(never)["message"], kSchedulerUnavailableMessage);

  auto started = s.run({"automation", "scheduler", "start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const auto first = status_line(started);
  EXPECT_EQ(first["running"], true);
  EXPECT_EQ(first["message"].get<std::string>().rfind(kRunningPrefix, 0), 0u);
  const std::string owner = first["owner"];
  EXPECT_EQ(owner.size(), 36u);
  // The socket is private, in a private directory.
  struct stat st {};
  ASSERT_EQ(::lstat(s.socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(file_mode(s.socket_path().parent_path()), 0700u);
  ASSERT_EQ(s.scheduler_pids().size(), 1u);
  const pid_t pid = s.scheduler_pids()[0];
  // In a session of its own.
  EXPECT_EQ(::getsid(pid), pid);
  // Every descriptor beyond its three streams (store, runner lock, listener)
  // is closed on exec, so no worker can inherit one.
  size_t beyond_streams = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd < 3) continue;
    const std::string info = read_proc_file(entry.path());
    // Closed since the listing (the store's journal, say): nothing left for
    // a worker to inherit.
    if (info.empty()) continue;
    ++beyond_streams;
    const size_t at = info.find("flags:");
    ASSERT_NE(at, std::string::npos);
    const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    EXPECT_NE(flags & O_CLOEXEC, 0u) << "descriptor " << fd << ": " << info;
  }
  EXPECT_GE(beyond_streams, 3u);

  // A second start attaches to the running one.
  auto again = s.run({"automation", "scheduler", "start"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(status_line(again)["owner"], owner);
  auto status = s.run({"automation", "scheduler", "status"});
  EXPECT_EQ(status_line(status)["owner"], owner);

  auto stopped = s.run({"automation", "scheduler", "stop"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  const auto after = status_line(stopped);
  EXPECT_EQ(after["running"], false);
  EXPECT_EQ(after["owner"], "");
  EXPECT_TRUE(eventually_gone(pid));
  EXPECT_FALSE(path_exists_no_follow(s.socket_path()));
  // Its start log holds nothing: it stopped without an error.
  EXPECT_EQ(read_all(s.store_dir() / "scheduler-start.log"), "");
}

// Asking about a scheduler, or stopping one that never ran, creates no store.
TEST(SchedulerCli, StatusAndStopLeaveTheDataHomeAlone) {
  Sandbox sb;
  for (const char* action : {"status", "stop"}) {
    auto r = sb.run({"automation", "scheduler", action});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(status_line(r)["running"], false);
  }
  EXPECT_FALSE(fs::exists(sb.data_home() / "tasks"));
}

TEST(SchedulerCli, ConcurrentStartsGiveOneScheduler) {
  SchedulerSandbox s;
  std::vector<std::future<RunResult>> starts;
  for (int i = 0; i < 4; ++i) {
    starts.push_back(std::async(std::launch::async, [&] { return s.run({"automation", "scheduler", "start"}); }));
  }
  std::set<std::string> owners;
  for (auto& f : starts) {
    auto r = f.get();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    owners.insert(status_line(r)["owner"].get<std::string>());
  }
  EXPECT_EQ(owners.size(), 1u);
  EXPECT_EQ(s.scheduler_pids().size(), 1u);
}

TEST(SchedulerCli, StaleSocketOfAKilledSchedulerIsReplaced) {
  SchedulerSandbox s;
  auto started = s.run({"automation", "scheduler", "start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const std::string owner = status_line(started)["owner"];
  const pid_t pid = s.scheduler_pids().at(0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually_gone(pid));
  ASSERT_TRUE(path_exists_no_follow(s.socket_path()));

  auto status = s.run({"automation", "scheduler", "status"});
  EXPECT_EQ(status_line(status)["running"], false);
  // Something is there but nothing answers: stop refuses to guess.
  auto stop = s.run({"automation", "scheduler", "stop"});
  EXPECT_EQ(stop.exit_code, 1);
  EXPECT_EQ(stop.err.rfind("quillhart: Could not verify scheduler ownership; no process was signalled: ", 0), 0u)
      << stop.err;

  auto restarted = s.run({"automation", "scheduler", "start"});
  ASSERT_EQ(restarted.exit_code, 0) << restarted.err;
  EXPECT_EQ(status_line(restarted)["running"], true);
  EXPECT_NE(status_line(restarted)["owner"], owner);
}

TEST(SchedulerCli, UnsafeThingsAtTheSocketPathAreRefused) {
  SchedulerSandbox s;
  std::ofstream(s.socket_path()) << "not a socket";
  auto started = s.run({"automation", "scheduler", "start"});
  ::unlink(s.socket_path().c_str());
  EXPECT_EQ(started.exit_code, 1);
  EXPECT_EQ(started.err,
            "quillhart: Scheduler exited (exit status: 1): quillhart scheduler: Refusing to replace an unsafe "
            "scheduler endpoint\n");
  EXPECT_TRUE(eventually_empty([&] { return s.scheduler_pids(); }).empty());
}

TEST(SchedulerCli, RunnerLockHeldElsewhereIsReportedFromTheStartLog) {
  SchedulerSandbox s;
  auto lock = acquire_automation_runner_lock(s.store_dir());
  ASSERT_TRUE(lock.ok());
  auto started = s.run({"automation", "scheduler", "start"});
  EXPECT_EQ(started.exit_code, 1);
  const std::string line =
      "quillhart scheduler: Automation runner unavailable: Another Quillhart process owns the automation runner";
  EXPECT_EQ(started.err, "quillhart: Scheduler exited (exit status: 1): " + line + "\n");
  EXPECT_EQ(read_all(s.store_dir() / "scheduler-start.log"), line + "\n");
  // Status falls back to the fixed text in a new process.
  auto status = s.run({"automation", "scheduler", "status"});
  EXPECT_EQ(status_line(status)["running"], false);
}

TEST(SchedulerCli, StartLockAndLogMustBeRegularFiles) {
  SchedulerSandbox s;
  fs::create_directory(s.store_dir() / "scheduler-start.log");
  auto log_dir = s.run({"automation", "scheduler", "start"});
  EXPECT_EQ(log_dir.exit_code, 1);
  EXPECT_EQ(log_dir.err, "quillhart: Scheduler startup log must be a regular file\n");
  fs::remove(s.store_dir() / "scheduler-start.log");
  fs::remove(s.store_dir() / "scheduler-start.lock");
  fs::create_symlink("/etc/hostname", s.store_dir() / "scheduler-start.lock");
  auto lock_link = s.run({"automation", "scheduler", "start"});
  EXPECT_EQ(lock_link.exit_code, 1);
  EXPECT_NE(lock_link.err.find("could not open"), std::string::npos) << lock_link.err;
  EXPECT_TRUE(s.scheduler_pids().empty());
}

TEST(SchedulerCli, HiddenSchedulerOnAFileFailsWithItsOwnPrefix) {
  Sandbox sb;
  const fs::path file = sb.dir().write("not-a-dir", "x");
  auto r = sb.run({"--quillhart-scheduler", file.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("quillhart scheduler: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

// Ctrl-C in a foreground run stops the runner, removes the socket and
// succeeds; exactly one status line was printed once the socket was ready.
TEST(SchedulerCli, ForegroundRunStopsOnInterrupt) {
  SchedulerSandbox s;
  LeasedWorker fg({"automation", "scheduler", "run"}, s.sb().env, s.project());
  ASSERT_TRUE(wait_until(
      [&] {
        auto st =
            scheduler_control_request(s.sb().data_home(), s.store_dir(), ControlRequest{ControlRequest::Status{}});
        return st.ok() && st.value().running;
      },
      60s));
  ASSERT_EQ(::kill(fg.pid(), SIGINT), 0);
  auto code = fg.wait(60s);
  const std::string output = fg.output();
  ASSERT_EQ(code, 0) << output;
  EXPECT_EQ(output.find('\n'), output.size() - 1) << output;
  const auto line = nlohmann::json::parse(output);
  EXPECT_EQ(line["running"], true);
  EXPECT_FALSE(path_exists_no_follow(s.socket_path()));
  auto status = s.run({"automation", "scheduler", "status"});
  EXPECT_EQ(status_line(status)["running"], false);
}

// A signal to the foreground scheduler's whole process group, which its
// workers share: Ctrl-C at a terminal, or SIGTERM from whatever manages the
// group. Either ends as `automation scheduler stop` does: a long run's
// program and a conversation's agent are stopped, everything in their
// process groups with them, and both are recorded cancelled.
TEST(SchedulerCli, SignalToTheForegroundGroupCancelsRunsAndStopsTheirPrograms) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(::strsignal(sig));
    SchedulerSandbox s;
    const fs::path agent_child = s.sb().dir() / "agent-child";
    const fs::path adapter =
        s.script("acp", "STANDIN_SCENARIO=grandchild STANDIN_PID_FILE='" + agent_child.string() + "' exec '" +
                            std::string(qh::test::acp_standin()) + "' \"$@\"");
    s.sb().env["QUILLHART_CLAUDE_ACP_COMMAND"] = adapter.string();
    LeasedWorker fg({"automation", "scheduler", "run"}, s.sb().env, s.project());
    std::string owner;
    ASSERT_TRUE(wait_until(
        [&] {
          auto st =
              scheduler_control_request(s.sb().data_home(), s.store_dir(), ControlRequest{ControlRequest::Status{}});
          if (st.ok() && st.value().running) owner = st.value().owner;
          return !owner.empty();
        },
        60s));

    // A run that would go on for minutes, and a conversation turn whose
    // agent never answers, both of this scheduler.
    const fs::path sleeper = s.sb().dir() / "sleeper";
    const fs::path program = s.script("long", "sleep 300 &\necho $! > '" + sleeper.string() + "'\nwait");
    Automation automation = command_automation(s.project(), program.string());
    automation.config.enabled = false;  // no interval run besides this one
    const AutomationRun run = queued_run(automation);
    QueuedTurn turn;
    turn.workspace = s.project();
    turn.agent = "claude";
    {
      TaskStore store = open_test_store(s.store_dir());
      store_run(store, run);
      exec_sql(store, "UPDATE automation_runs SET owner='" + owner + "'");
    }
    queue_turn(s.store_dir(), turn);
    store_exec(s.store_dir(), "UPDATE conversations SET owner='" + owner + "'");

    std::optional<pid_t> sleep_pid;
    std::optional<pid_t> agent_pid;
    ASSERT_TRUE(wait_until(
        [&] {
          if (!sleep_pid) sleep_pid = pid_in_file(sleeper);
          if (!agent_pid) agent_pid = pid_in_file(agent_child);
          return sleep_pid && agent_pid;
        },
        60s))
        << fg.output();
    const pid_t run_group = ::getpgid(*sleep_pid);
    const pid_t agent_group = ::getpgid(*agent_pid);
    ASSERT_GT(run_group, 0);
    ASSERT_GT(agent_group, 0);
    ASSERT_NE(run_group, fg.pid());
    // Whatever the outcome, nothing of either group outlives the test.
    struct Ending {
      std::vector<pid_t> groups;
      ~Ending() {
        for (pid_t group : groups) {
          if (!live_processes_in_group(group).empty()) ::kill(-group, SIGKILL);
        }
      }
    } ending{{run_group, agent_group}};

    ASSERT_EQ(::kill(-fg.pid(), sig), 0);
    const auto code = fg.wait(60s);
    ASSERT_EQ(code, 0) << fg.output();
    EXPECT_TRUE(eventually_gone(*sleep_pid));
    EXPECT_TRUE(eventually_gone(*agent_pid));
    EXPECT_TRUE(eventually_empty([&] { return live_processes_in_group(run_group); }).empty());
    EXPECT_TRUE(eventually_empty([&] { return live_processes_in_group(agent_group); }).empty());
    {
      TaskStore store = open_test_store(s.store_dir());
      EXPECT_EQ(run_status_column(store, run.id), "cancelled") << load_run(store, run.id).error.value_or("");
    }
    EXPECT_EQ(read_row(s.store_dir(), turn.id).status, "cancelled") << read_row(s.store_dir(), turn.id).record;
    EXPECT_FALSE(path_exists_no_follow(s.socket_path()));
  }
}

// Another local user who made this user's /tmp/quillhart-schedulers-<uid>
// first (and the sticky /tmp keeps it there) cannot keep the user's
// scheduler from starting: it listens in a private place of the user's
// instead (the runtime directory when there is one, else the data home),
// where start, status and stop all find it. The user is a fresh user id,
// the other user nobody; both through setpriv.
TEST(SchedulerCli, AnotherUsersSocketDirectoryIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  const uid_t nobody = 65534;
  // A user id that no account has and whose directory nobody made yet.
  uid_t user = 0;
  for (uid_t candidate = 61000 + static_cast<uid_t>(::getpid() % 3000); candidate < 65000; ++candidate) {
    if (::getpwuid(candidate) == nullptr && !fs::exists(fs::symlink_status(
                                                  "/tmp/quillhart-schedulers-" + std::to_string(candidate)))) {
      user = candidate;
      break;
    }
  }
  ASSERT_NE(user, 0u);
  const fs::path taken = "/tmp/quillhart-schedulers-" + std::to_string(user);

  for (const bool with_runtime_dir : {true, false}) {
    SCOPED_TRACE(with_runtime_dir ? "XDG_RUNTIME_DIR set" : "XDG_RUNTIME_DIR unset");
    Sandbox sb;
    // Everything of the user in one directory the user owns.
    const fs::path base = "/tmp/qh-user-" + std::to_string(::getpid()) + (with_runtime_dir ? "-r" : "-h");
    struct Ending {
      fs::path base;
      fs::path taken;
      std::vector<pid_t> schedulers() const {
        return live_processes_with_arg(std::string("--quillhart-scheduler") + '\0' +
                                       (base / "qh-home/tasks").string() + '\0');
      }
      ~Ending() {
        // A scheduler leads its own session and group.
        for (pid_t pid : schedulers()) ::kill(-pid, SIGKILL);
        (void)eventually_empty([&] { return schedulers(); });
        std::error_code ec;
        fs::remove_all(base, ec);
        fs::remove_all(taken, ec);
      }
    } ending{base, taken};
    for (const char* dir : {"", "home", "qh-home", "run", "work"}) {
      const fs::path p = base / dir;
      fs::create_directories(p);
      ASSERT_EQ(::chmod(p.c_str(), 0700), 0);
      ASSERT_EQ(::chown(p.c_str(), user, user), 0);
    }
    ASSERT_TRUE(fs::create_directory(taken));
    ASSERT_EQ(::chmod(taken.c_str(), 0700), 0);
    ASSERT_EQ(::chown(taken.c_str(), nobody, nobody), 0);

    // Runs `command` (a program and its arguments) as the user.
    const auto as_user_run = [&](const std::vector<std::string>& command) {
      RunOptions o;
      o.program = "/usr/bin/setpriv";
      o.args = {"--reuid=" + std::to_string(user), "--regid=" + std::to_string(user), "--clear-groups"};
      o.args.insert(o.args.end(), command.begin(), command.end());
      o.env["HOME"] = (base / "home").string();
      o.env["QUILLHART_HOME"] = (base / "qh-home").string();
      if (with_runtime_dir) {
        o.env["XDG_RUNTIME_DIR"] = (base / "run").string();
      } else {
        o.unset_env = {"XDG_RUNTIME_DIR"};
      }
      o.cwd = base / "work";
      return sb.run(o);
    };
    // Runs the built program as the user.
    const auto as_user = [&](std::vector<std::string> args) {
      args.insert(args.begin(), qh::test::quillhart_binary());
      return as_user_run(args);
    };
    // setpriv looks the program up while it still holds root's rights, so a
    // program it starts runs even from folders the user cannot enter; the
    // scheduler the program starts as the user would not. A shell that
    // already runs as the user starts the probe, as the program starts its
    // scheduler.
    const RunResult probe = as_user_run({"/bin/sh", "-c", "exec \"$0\" --version", qh::test::quillhart_binary()});
    if (probe.exit_code != 0) {
      GTEST_SKIP() << "user " << user << " cannot run the built program from here (" << trim(probe.err)
                   << "); build where every user may enter the folders to run this test";
    }

    auto started = as_user({"automation", "scheduler", "start"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const auto first = status_line(started);
    EXPECT_EQ(first["running"], true);
    const std::string owner = first["owner"];

    const fs::path sockets = with_runtime_dir ? base / "run/quillhart-schedulers" : base / "qh-home/schedulers";
    struct stat st {};
    ASSERT_EQ(::lstat(sockets.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, user);
    std::vector<fs::path> in_sockets;
    for (const auto& entry : fs::directory_iterator(sockets)) in_sockets.push_back(entry.path());
    ASSERT_EQ(in_sockets.size(), 1u);
    EXPECT_EQ(in_sockets[0].extension(), ".sock");
    // The other user's directory is as they left it.
    ASSERT_EQ(::lstat(taken.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_TRUE(fs::is_empty(taken));

    auto status = as_user({"automation", "scheduler", "status"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status_line(status)["running"], true);
    EXPECT_EQ(status_line(status)["owner"], owner);

    auto stopped = as_user({"automation", "scheduler", "stop"});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(status_line(stopped)["running"], false);
    EXPECT_TRUE(eventually_empty([&] { return ending.schedulers(); }).empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(in_sockets[0])));
  }
}

}  // namespace
}  // namespace qh::test
