// The background scheduler as users drive it: `automation scheduler
// start|status|stop|run` on the real binary's processes and their real
// control socket, with start-up races, leftovers of a killed scheduler, a
// runner lock held elsewhere and Ctrl-C in the foreground.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <nlohmann/json.hpp>

#include "automations/background/control_client.h"
#include "core/files.h"
#include "process_group/proc_scan.h"
#include "support/automation_rows.h"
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
    ++beyond_streams;
    const std::string info = read_proc_file(entry.path());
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
        auto st = scheduler_control_request(s.store_dir(), ControlRequest{ControlRequest::Status{}});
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

}  // namespace
}  // namespace qh::test
