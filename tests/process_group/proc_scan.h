#pragma once
// Looks in /proc at the processes a test started: their states, and those
// it may have left behind.

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qh::test {

// The whole of a /proc file, or nothing. Processes vanish while they are
// looked at, so nothing here may throw: a read that fails is simply empty.
inline std::string read_proc_file(const std::filesystem::path& p) {
  std::string out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Calls `fn(pid, dir)` for each process directory under /proc.
template <typename F>
void for_each_proc_entry(F fn) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    fn(static_cast<pid_t>(std::stol(name)), it->path());
  }
}

// The state letter of a "pid (comm) state ..." stat line ('R', 'S', 'T',
// 'Z', ...), or '\0' for a line that holds none (the process is gone). comm
// may hold blanks, so the state follows the last ')'.
inline char proc_stat_state(const std::string& stat) {
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

// Whether a stat line is of a process still running (not a zombie, not dead).
inline bool proc_stat_is_live(const std::string& stat) {
  const char state = proc_stat_state(stat);
  return state != '\0' && state != 'Z' && state != 'X';
}

// The state letter of the process with that id, '\0' once it is gone. One
// look: a state that follows a signal or a wake-up comes a moment later, so a
// test waits for it (see all_threads_stopped) rather than reading it once.
inline char process_state(pid_t pid) {
  return proc_stat_state(read_proc_file("/proc/" + std::to_string(pid) + "/stat"));
}

// Whether the process with that id is still running.
inline bool process_alive(pid_t pid) {
  return proc_stat_is_live(read_proc_file("/proc/" + std::to_string(pid) + "/stat"));
}

// Whether every thread of the process is stopped by a signal (SIGSTOP and
// its kin). The signal is only sent when kill() returns: each thread stops
// once it next runs, and a multi-threaded process stops thread by thread.
inline bool all_threads_stopped(pid_t pid) {
  size_t threads = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (proc_stat_state(read_proc_file(it->path() / "stat")) != 'T') return false;
    ++threads;
  }
  return threads > 0;
}

// Live (not zombie) processes whose process group is `pgid`.
inline std::vector<pid_t> live_processes_in_group(pid_t pgid) {
  std::vector<pid_t> out;
  for_each_proc_entry([&](pid_t pid, const std::filesystem::path& dir) {
    const std::string stat = read_proc_file(dir / "stat");
    // "pid (comm) state ppid pgrp ...": comm may hold blanks, so parse after ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(pid);
  });
  return out;
}

// Live processes whose command line contains `marker`.
inline std::vector<pid_t> live_processes_with_arg(const std::string& marker) {
  std::vector<pid_t> out;
  for_each_proc_entry([&](pid_t pid, const std::filesystem::path& dir) {
    if (read_proc_file(dir / "cmdline").find(marker) == std::string::npos) return;
    if (proc_stat_is_live(read_proc_file(dir / "stat"))) out.push_back(pid);
  });
  return out;
}

// Live processes whose environment holds `entry` ("NAME=value") exactly:
// what a test's children, and everything they started, inherited from it.
// Another user's environment reads as empty.
inline std::vector<pid_t> live_processes_with_env(const std::string& entry) {
  std::vector<pid_t> out;
  for_each_proc_entry([&](pid_t pid, const std::filesystem::path& dir) {
    const std::string environ = read_proc_file(dir / "environ");
    for (size_t at = 0; at < environ.size();) {
      const size_t end = std::min(environ.find('\0', at), environ.size());
      if (environ.compare(at, end - at, entry) == 0) {
        if (proc_stat_is_live(read_proc_file(dir / "stat"))) out.push_back(pid);
        return;
      }
      at = end + 1;
    }
  });
  return out;
}

// Polls until `probe()` comes back empty or a generous deadline passes: a
// SIGKILLed process leaves the process table only once the kernel has run
// its exit, which on a loaded machine can take a while.
template <typename F>
std::vector<pid_t> eventually_empty(F probe, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = probe();
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = probe();
  }
  return left;
}

// Whether the process has exited, waiting for its exit itself (a pidfd turns
// readable then) for at most `limit`. A process that is already gone counts.
inline bool eventually_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH || !process_alive(pid);
  pollfd ready{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int n = 0;
  do {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    n = ::poll(&ready, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0;
}

}  // namespace qh::test
