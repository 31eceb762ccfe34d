/*
 * Runs programs as separate processes for tests. run_process forks a child in its own process
 * group and connects pipes to its standard streams. One poll loop feeds the input and collects the
 * output until both output pipes close or the deadline passes, and then the child is reaped.
 * Sandbox gives each test its own home and work folders and a fixed environment that carries a
 * marker variable. Its run and command calls apply that environment, and its destructor kills
 * every process still carrying the marker.
 */
#include "support/run_binary.h"
#include "support/build_paths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "process_group/proc_scan.h"

extern char** environ;

namespace qh::test {

namespace {

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// A generous bound on the rounds of end_processes_carrying: each kills every
// process found, and a killed process starts no more.
constexpr int kEndRounds = 20;

}  // namespace

std::filesystem::path fixtures_dir() { return qh::test::fixtures_path(); }

RunResult run_process(const RunOptions& opts) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe(in_pipe) || ::pipe(out_pipe) || ::pipe(err_pipe)) throw std::runtime_error("pipe");
  // Close-on-exec keeps stray pipe ends out of the program; dup2 in the child clears the flag on
  // the copies at 0, 1 and 2, so those survive execve.
  for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) set_cloexec(fd);

  std::vector<std::string> argv_s;
  argv_s.push_back(opts.program);
  for (const auto& a : opts.args) argv_s.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  for (const auto& [k, v] : opts.env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Where standard output goes when it is not collected.
  int stdout_target = -1;
  if (opts.stdout_file) {
    // Without O_CREAT the file must already exist, or this throws; without O_TRUNC the output
    // overwrites the file from its start.
    stdout_target = ::open(opts.stdout_file->c_str(), O_WRONLY | O_CLOEXEC);
    if (stdout_target < 0) throw std::runtime_error("open " + opts.stdout_file->string());
  } else if (opts.stdout_reader_gone) {
    // The read end of this pipe is closed at once, so writes to standard output fail with a broken
    // pipe; the child resets SIGPIPE to its default so that signal takes effect.
    int gone[2];
    if (::pipe(gone)) throw std::runtime_error("pipe");
    ::close(gone[0]);
    set_cloexec(gone[1]);
    stdout_target = gone[1];
  }

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in_pipe[0], 0);
    if (opts.close_stdout) {
      ::close(1);
    } else if (stdout_target >= 0) {
      ::dup2(stdout_target, 1);
    } else {
      ::dup2(out_pipe[1], 1);
    }
    ::dup2(err_pipe[1], 2);
    // 126 for a failed chdir and 127 for a failed execve keep these cases apart from the program's
    // usual codes; execve does no PATH search, so program must be a path.
    if (opts.cwd && ::chdir(opts.cwd->c_str()) != 0) _exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent drops its copies of the child's ends; otherwise its reads would never see end of
  // file.
  if (stdout_target >= 0) ::close(stdout_target);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  // Feed stdin from a helper position in the poll loop so a large input
  // cannot deadlock against a child that writes before it reads.
  size_t in_off = 0;
  int in_fd = in_pipe[1];
  ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  // Empty input is closed at once so the child reads end of file right away; nonblocking writes
  // let the loop keep reading output between partial writes.
  if (opts.stdin_data.empty()) { ::close(in_fd); in_fd = -1; }

  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  char buf[65536];
  // The loop ends when both output pipes close, not when the child exits, so a descendant that
  // holds them open keeps the loop running until the deadline.
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_fd >= 0) { idx_out = n; fds[n++] = {out_fd, POLLIN, 0}; }
    if (err_fd >= 0) { idx_err = n; fds[n++] = {err_fd, POLLIN, 0}; }
    if (in_fd >= 0) { idx_in = n; fds[n++] = {in_fd, POLLOUT, 0}; }
    int pr = ::poll(fds, n, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    auto drain = [&](int idx, int& fd, std::string& dst) {
      // POLLHUP and POLLERR also lead to a read, which returns the last bytes or 0, and 0 closes
      // that pipe.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k > 0) dst.append(buf, static_cast<size_t>(k));
      else if (k == 0 || (errno != EINTR && errno != EAGAIN)) { ::close(fd); fd = -1; }
    };
    drain(idx_out, out_fd, r.out);
    drain(idx_err, err_fd, r.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t k = ::write(in_fd, opts.stdin_data.data() + in_off, opts.stdin_data.size() - in_off);
      if (k > 0) in_off += static_cast<size_t>(k);
      // A hard write error, such as a child that closed its input, drops the rest of the input.
      if (k < 0 && errno != EAGAIN && errno != EINTR) in_off = opts.stdin_data.size();
      if (in_off >= opts.stdin_data.size()) { ::close(in_fd); in_fd = -1; }
    }
  }
  for (int fd : {out_fd, err_fd, in_fd}) if (fd >= 0) ::close(fd);
  int status = 0;
  struct rusage usage {};
  // Retried on EINTR; the child is awaited even after a timeout kill, so no zombie is left behind.
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
  r.max_rss_kib = usage.ru_maxrss;
  // A child ended by a signal gets exit_code -1 and the signal number, for example SIGKILL after a
  // timeout.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) { r.exit_code = -1; r.signal = WTERMSIG(status); }
  return r;
}

void end_processes_carrying(const std::string& entry) {
  // Each round kills every process whose environment holds entry and waits for them, so children
  // started in the meantime are caught in the next round; if processes remain after kEndRounds
  // rounds, it records a non-fatal test failure.
  for (int round = 0; round < kEndRounds; ++round) {
    const std::vector<pid_t> live = live_processes_with_env(entry);
    if (live.empty()) return;
    for (pid_t pid : live) ::kill(pid, SIGKILL);
    for (pid_t pid : live) (void)eventually_gone(pid);
  }
  ADD_FAILURE() << "processes carrying " << entry << " kept starting others";
}

// The marker joins the test's name and the temp folder's name, so processes of different sandboxes
// stay apart even within one test.
Sandbox::Sandbox() : marker_(running_test_name() + "/" + tmp_.path().filename().string()) {
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(work());
  // Tests that need the data home create it; the program must cope with it missing.
  const char* path = std::getenv("PATH");
  env["PATH"] = (fixtures_dir() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
  env["HOME"] = home().string();
  env["QUILLHART_HOME"] = data_home().string();
  env["LANG"] = "C.UTF-8";
  env["TZ"] = "UTC";
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  env["GIT_AUTHOR_NAME"] = "Test";
  env["GIT_AUTHOR_EMAIL"] = "test@example.com";
  env["GIT_COMMITTER_NAME"] = "Test";
  env["GIT_COMMITTER_EMAIL"] = "test@example.com";
  // Every descendant inherits this variable, and the destructor searches for it.
  env[std::string(kSandboxMarkerVariable)] = marker_;
  // Sanitizer settings must reach the binary under test, and the run's mark
  // every process of the sandbox.
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", kTestRunVariable}) {
    if (const char* v = std::getenv(k)) env[k] = v;
  }
}

// Before the folders go: a process left running would otherwise serve, or
// wait, on files that no longer exist for as long as the machine runs.
Sandbox::~Sandbox() { end_processes_carrying(marker_entry()); }

std::string Sandbox::marker_entry() const { return std::string(kSandboxMarkerVariable) + "=" + marker_; }

RunResult Sandbox::run(std::vector<std::string> args) const {
  RunOptions o;
  o.args = std::move(args);
  return run(std::move(o));
}

ChildCommand Sandbox::command(const std::vector<std::string>& args) const {
  ChildCommand cmd(quillhart_binary());
  // The environment starts empty, so only the sandbox's variables reach the child.
  cmd.env_clear();
  for (const auto& [name, value] : env) cmd.env_set(name, value);
  cmd.args(args)
      .current_dir(work())
      .stdin_mode(Stdio::Null)
      .stdout_mode(Stdio::Null)
      .grouping(ProcessGrouping::NewProcessGroup);
  return cmd;
}

RunResult Sandbox::run(RunOptions opts) const {
  auto merged = env;
  // opts.env overrides the sandbox's values and unset_env then removes names, so unsetting wins:
  // env {TZ=X} with unset {TZ} leaves TZ absent.
  for (auto& [k, v] : opts.env) merged[k] = v;
  for (auto& k : opts.unset_env) merged.erase(k);
  opts.env = std::move(merged);
  if (!opts.cwd) opts.cwd = work();
  return run_process(opts);
}

std::string Sandbox::git(const std::vector<std::string>& args, const std::filesystem::path& dir) const {
  RunOptions o;
  // An absolute path, because execve does not search PATH; the sandbox environment gives git its
  // HOME and author identity.
  o.program = "/usr/bin/git";
  o.args = args;
  o.env = env;
  o.cwd = dir;
  auto r = run_process(o);
  if (r.exit_code != 0) throw std::runtime_error("git failed: " + r.err);
  return r.out;
}

void Sandbox::git_init(const std::filesystem::path& dir) const {
  std::filesystem::create_directories(dir);
  git({"init", "-q", "-b", "main"}, dir);
  {
    // The scope closes the file so its content is on disk before git add.
    std::ofstream readme(dir / "README.md");
    readme << "hello\n";
  }
  git({"add", "README.md"}, dir);
  git({"commit", "-q", "-m", "initial"}, dir);
}

void expect_refused_lines(const Sandbox& sb, const std::vector<RefusedCommandLine>& lines) {
  for (const auto& line : lines) {
    auto r = sb.run(line.args);
    std::string shown;
    for (const auto& a : line.args) shown += (shown.empty() ? "" : " ") + a;
    EXPECT_EQ(r.exit_code, 2) << shown << "\n" << r.err;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err.find(line.err), std::string::npos) << shown << "\nwanted: " << line.err << "\ngot: " << r.err;
  }
  // Checked once after all lines: refused command lines must not create the data home.
  EXPECT_FALSE(std::filesystem::exists(sb.data_home()));
}

}  // namespace qh::test
