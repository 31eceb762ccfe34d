#pragma once
// A child started for a test whose standard error is collected as it comes,
// for servers that say on standard error when they are ready. Stopping kills
// its process group and reaps it.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qh {
class ChildCommand;
class ChildProcess;
}  // namespace qh

namespace qh::test {

class LoggedChild {
 public:
  // Spawns `cmd` with its standard error piped here; throws, naming `what`,
  // when it cannot start.
  LoggedChild(ChildCommand& cmd, const std::string& what);
  ~LoggedChild();
  LoggedChild(const LoggedChild&) = delete;
  LoggedChild& operator=(const LoggedChild&) = delete;

  pid_t pid() const;
  // Standard error so far.
  std::string log() const;
  // Waits until `done(log, closed)` holds, `closed` telling that standard
  // error has ended, or `limit` passes; what `done` said last.
  bool wait(const std::function<bool(const std::string& log, bool closed)>& done,
            std::chrono::milliseconds limit) const;
  // Sends `sig` to the child alone.
  void signal(int sig) const;
  // Waits until the child's standard error has ended, at most `limit`, and
  // reaps it: its raw wait status, or nothing when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // Kills the child's group, reaps it and waits for its standard error to end.
  void stop();

 private:
  std::unique_ptr<ChildProcess> child_;
  std::thread drain_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string log_;
  bool closed_ = false;
};

}  // namespace qh::test
