#pragma once
// One process of the job-store worker program (tests/fixtures/
// job_store_worker.cpp) with its standard input and output piped, for tests
// that race real processes on a store.

#include <poll.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/fd_io.h"
#include "core/unique_fd.h"
#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "support/build_paths.h"

namespace qh::test {

inline constexpr int kLineTimeoutMs = 60000;

// One worker process with its standard input and output piped; killed and
// reaped when dropped if it is still there.
class Worker {
 public:
  explicit Worker(const std::vector<std::string>& args) {
    auto spawned = ChildCommand(qh::test::job_store_worker())
                       .args(args)
                       .stdin_mode(Stdio::Pipe)
                       .stdout_mode(Stdio::Pipe)
                       .grouping(ProcessGrouping::NewProcessGroup)
                       .spawn();
    EXPECT_TRUE(spawned.ok()) << spawned.error().to_string();
    if (spawned.ok()) child_ = std::make_unique<ChildProcess>(std::move(*spawned));
    if (child_) out_ = child_->take_stdout();
  }
  ~Worker() {
    if (child_ && !child_->reaped()) child_kill_group_and_reap(*child_);
  }

  // The next line of output, or nothing at end of output, after a minute,
  // or when the worker could not be started.
  std::optional<std::string> line() {
    if (!child_) return std::nullopt;
    while (true) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, kLineTimeoutMs) <= 0) return std::nullopt;
      char chunk[256];
      const ssize_t n = read_some(out_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  void go() {
    if (child_) {
      EXPECT_TRUE(write_all(stdin_fd(), "go\n").ok());
    }
  }
  // The exit status, or -1 when there is none (nothing started, or no wait).
  int wait() {
    if (!child_) return -1;
    auto status = child_->wait();
    return status.ok() ? *status : -1;
  }
  void kill_now() {
    if (child_) child_kill_group_and_reap(*child_);
  }

 private:
  int stdin_fd() {
    if (!in_.valid()) in_ = child_->take_stdin();
    return in_.get();
  }

  std::unique_ptr<ChildProcess> child_;
  UniqueFd out_;
  UniqueFd in_;
  std::string buf_;
};

}  // namespace qh::test
