// `quillhart open` and plain `quillhart` through the real binary: a
// recording `open` launcher, a fake desktop program, and bundle directories
// made by the test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "process_group/proc_scan.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

const std::string kNotInstalled =
    "quillhart: the Quillhart desktop app is not installed. Download the latest build from "
    "https://quillhart.dev/download, move Quillhart.app into /Applications, then run `quillhart` again; point "
    "QUILLHART_DESKTOP_BIN at a desktop binary instead if you run an unbundled development build. The legacy "
    "terminal supervisor is still reachable as `quillhart run [AGENT]`.\n";

// A sandbox with a FIFO that the fake programs write what they were started
// with into (each record ended by a line of its own), a recording `open`
// first on PATH, and a fake desktop program that reports and then keeps
// running.
struct OpenSandbox {
  OpenSandbox() {
    fifo = sb.dir() / "record.fifo";
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The test holds a writing end too: once one program has written its
    // record and gone, the FIFO reads as ended (and a wait on it returns at
    // once) until the next opens it, however long that takes.
    keeper = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0 || keeper < 0) throw std::runtime_error("open fifo");
    script("tools/open", "{ echo launcher; printf '%s\\n' \"$@\"; echo " + std::string(kRecordEnd) + "; } > '" +
                             fifo.string() + "'\n");
    sb.env["PATH"] = (sb.dir() / "tools").string() + ":" + sb.env["PATH"];
    app = script("home/build/app",
                 "fd0=$(readlink /proc/$$/fd/0); fd1=$(readlink /proc/$$/fd/1); fd2=$(readlink /proc/$$/fd/2)\n"
                 "{ echo app; echo \"$$\"; echo \"$fd0 $fd1 $fd2\"; printf '%s\\n' \"$@\"; echo " +
                     std::string(kRecordEnd) + "; } > '" + fifo.string() + "'\nexec sleep 600\n");
  }
  ~OpenSandbox() {
    if (app_pid > 0) ::kill(app_pid, SIGKILL);
    ::close(keeper);
    ::close(reader);
  }
  fs::path script(const std::string& rel, const std::string& body) const {
    const fs::path p = sb.dir().write(rel, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  // The lines of the next record a fake program wrote; empty when none
  // wrote within the time.
  std::vector<std::string> record(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // Whole lines first: a record may follow another in the FIFO.
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line == kRecordEnd) {
          if (lines.size() > 1 && lines[0] == "app") app_pid = std::stoi(lines[1]);
          return lines;
        }
        lines.push_back(std::move(line));
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{reader, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(reader, buf, sizeof buf);
      if (n > 0) pending.append(buf, static_cast<size_t>(n));
    }
    return lines;
  }
  RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                std::optional<fs::path> cwd = std::nullopt) const {
    RunOptions o;
    o.args = std::move(args);
    o.env = std::move(env);
    o.cwd = cwd;
    return sb.run(o);
  }
  fs::path empty_apps() const {
    fs::create_directories(sb.dir() / "no-apps");
    return sb.dir() / "no-apps";
  }

  Sandbox sb;
  static constexpr std::string_view kRecordEnd = "--end-of-record--";
  fs::path fifo;
  fs::path app;
  int reader = -1;
  int keeper = -1;
  std::string pending;  // read from the FIFO, not yet taken
  pid_t app_pid = -1;
};

// The open descriptors of a process (number to target) once it runs
// `program` and has gone to sleep in it; empty when it does not get there in
// time. Right after the exec the loader briefly holds the libraries it maps
// open, so the descriptors are read only once the program sleeps.
std::map<std::string, std::string> descriptors_after_exec(pid_t pid, const std::string& program) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::error_code ec;
  while (fs::read_symlink(proc / "exe", ec).filename() != program || process_state(pid) != 'S') {
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::yield();
  }
  std::map<std::string, std::string> fds;
  for (const auto& entry : fs::directory_iterator(proc / "fd", ec)) {
    fds[entry.path().filename().string()] = fs::read_symlink(entry.path(), ec).string();
  }
  return fds;
}

TEST(OpenCli, APathThatIsNoDirectoryFailsBeforeAnyLookup) {
  OpenSandbox o;
  o.sb.git_init(o.sb.work());
  auto r = o.run({"open", "README.md"}, {{"QUILLHART_DESKTOP_BIN", o.app.string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quillhart: " + (o.sb.work() / "README.md").string() + " is not a directory\n");
  auto missing = o.run({"open", "nowhere"}, {{"QUILLHART_DESKTOP_BIN", o.app.string()}});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "quillhart: " + (o.sb.work() / "nowhere").string() + " is not a directory\n");
  EXPECT_TRUE(o.record(std::chrono::milliseconds(200)).empty());
}

TEST(OpenCli, NoBundleAndNoProgramEndsWithStatusTwo) {
  OpenSandbox o;
  for (const std::string& bin : {std::string("unset"), std::string("   \t ")}) {
    std::map<std::string, std::string> env = {{"QUILLHART_DESKTOP_APP_DIRS", o.empty_apps().string()}};
    if (bin != "unset") env["QUILLHART_DESKTOP_BIN"] = bin;
    auto r = o.run({"open"}, env);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNotInstalled);
  }
}

TEST(OpenCli, AProgramThatCannotStartIsTheSystemError) {
  OpenSandbox o;
  auto r = o.run({"open"}, {{"QUILLHART_DESKTOP_APP_DIRS", o.empty_apps().string()},
                            {"QUILLHART_DESKTOP_BIN", (o.sb.dir() / "missing-app").string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quillhart: could not start the Quillhart desktop app for " + o.sb.work().string() +
                       ": No such file or directory\n");
}

TEST(OpenCli, TheDesktopProgramStartsDetachedAndRunsOn) {
  OpenSandbox o;
  auto r = o.run({"open"}, {{"QUILLHART_DESKTOP_APP_DIRS", o.empty_apps().string()},
                            {"QUILLHART_DESKTOP_BIN", "  ~/build/app \n"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quillhart: opening " + o.sb.work().string() + " in the Quillhart desktop app\n");
  const auto lines = o.record();
  ASSERT_EQ(lines.size(), 5U);
  EXPECT_EQ(lines[0], "app");
  EXPECT_EQ(lines[2], "/dev/null /dev/null /dev/null");
  // Beyond its three streams the program holds nothing of quillhart's: once
  // it has become `sleep`, its descriptors are those three alone.
  EXPECT_EQ(descriptors_after_exec(std::stoi(lines[1]), "sleep"),
            (std::map<std::string, std::string>{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
  EXPECT_EQ(lines[3], "--project");
  EXPECT_EQ(lines[4], o.sb.work().string());
  // quillhart has returned; the application still runs, in the caller's session.
  ASSERT_GT(o.app_pid, 0);
  EXPECT_EQ(::kill(o.app_pid, 0), 0);
  EXPECT_EQ(::getsid(o.app_pid), ::getsid(0));
}

TEST(OpenCli, ABundleIsOpenedByNameAndWinsOverTheProgram) {
  OpenSandbox o;
  fs::create_directories(o.sb.dir() / "apps/Quillhart.app");
  auto r = o.run({"open"}, {{"QUILLHART_DESKTOP_APP_DIRS", "::" + (o.sb.dir() / "apps").string() + ":"},
                            {"QUILLHART_DESKTOP_BIN", o.app.string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(o.record(), (std::vector<std::string>{"launcher", "-a", "Quillhart", "--args", "--project",
                                                  o.sb.work().string()}));
}

TEST(OpenCli, TheDirectoryListReplacesTheDefaults) {
  OpenSandbox o;
  fs::create_directories(o.sb.home() / "Applications/Quillhart.app");
  // Listed directories only: the bundle in ~/Applications is not looked at.
  auto listed = o.run({"open"}, {{"QUILLHART_DESKTOP_APP_DIRS", o.empty_apps().string()},
                                 {"QUILLHART_DESKTOP_BIN", o.app.string()}});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(o.record().at(0), "app");
  // Without the list, ~/Applications is a default.
  auto defaults = o.run({"open"}, {{"QUILLHART_DESKTOP_BIN", o.app.string()}});
  ASSERT_EQ(defaults.exit_code, 0) << defaults.err;
  EXPECT_EQ(o.record().at(0), "launcher");
}

TEST(OpenCli, ABundleThatIsAFileDoesNotCount) {
  OpenSandbox o;
  o.sb.dir().write("apps/Quillhart.app", "not a bundle");
  auto r = o.run({"open"}, {{"QUILLHART_DESKTOP_APP_DIRS", (o.sb.dir() / "apps").string()}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, kNotInstalled);
}

TEST(OpenCli, PlainQuillhartAndOpenDotOpenTheSameCanonicalDirectory) {
  OpenSandbox o;
  fs::create_directory_symlink(o.sb.work(), o.sb.dir() / "link");
  const std::map<std::string, std::string> env = {{"QUILLHART_DESKTOP_APP_DIRS", o.empty_apps().string()},
                                                  {"QUILLHART_DESKTOP_BIN", o.app.string()}};
  std::vector<std::string> projects;
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"open", "."}, {"open", "../link"}}) {
    auto r = o.run(args, env, o.sb.dir() / "link");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = o.record();
    ASSERT_EQ(lines.size(), 5U);
    projects.push_back(lines[4]);
    ::kill(o.app_pid, SIGKILL);
    o.app_pid = -1;
  }
  EXPECT_EQ(projects, (std::vector<std::string>(3, o.sb.work().string())));
}

}  // namespace
}  // namespace qh::test
