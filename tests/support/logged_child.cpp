/*
 * Starts a child with its standard error piped to a drain thread that appends everything to log_
 * and wakes waiters; closed_ turns true once the pipe reaches end of file or a read fails. Waiting
 * on the log, waiting for exit and stopping all build on that shared state under mu_.
 */
#include "support/logged_child.h"

#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "process_group/child_command.h"
#include "process_group/child_process.h"

namespace qh::test {

LoggedChild::LoggedChild(ChildCommand& cmd, const std::string& what) {
  cmd.stderr_mode(Stdio::Pipe);
  auto spawned = cmd.spawn();
  if (!spawned.ok()) throw std::runtime_error("cannot start " + what + ": " + spawned.error().to_string());
  child_ = std::make_unique<ChildProcess>(std::move(*spawned));
  // The thread owns the read end, so the pipe closes when the thread finishes.
  drain_ = std::thread([this, fd = child_->take_stderr()] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mu_);
      log_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  });
}

LoggedChild::~LoggedChild() { stop(); }

pid_t LoggedChild::pid() const { return child_->pid(); }

std::string LoggedChild::log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

bool LoggedChild::wait(const std::function<bool(const std::string& log, bool closed)>& done,
                       std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is checked before the first sleep and after each wake, under the lock, so done
  // sees the log and closed_ consistently.
  return cv_.wait_for(lock, limit, [&] { return done(log_, closed_); });
}

void LoggedChild::signal(int sig) const {
  // No signal after reaping, when the pid may already belong to another process.
  if (!child_->reaped()) ::kill(child_->pid(), sig);
}

std::optional<int> LoggedChild::wait_exit(std::chrono::milliseconds limit) {
  // End of standard error is taken as the sign that the child has exited before it is reaped.
  if (!wait([](const std::string&, bool closed) { return closed; }, limit)) return std::nullopt;
  auto status = child_->wait();
  if (!status.ok()) return std::nullopt;
  return *status;
}

void LoggedChild::stop() {
  if (child_ && !child_->reaped()) child_kill_group_and_reap(*child_);
  // Joined after the kill, because the read only ends once the killed processes have closed their
  // ends of the pipe.
  if (drain_.joinable()) drain_.join();
}

}  // namespace qh::test
