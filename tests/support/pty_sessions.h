#pragma once
// Daemon sessions on real pseudo-terminals in unit tests: a sandbox with a
// home, a project and stand-in agents whose stores live in the sandbox, a
// clock the test moves by hand, and a collector of a subscriber's events.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "daemon/sessions/daemon_session.h"
#include "daemon/sessions/session_registry.h"
#include "daemon/protocol/session_types.h"
#include "daemon/sessions/subscriber_queue.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh::test {

// Polls `done` every 10 ms until it holds or `limit` has passed; gives
// whether it held.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A monotonic clock that moves only when told to (sleeping moves it too).
class ManualClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override;
  void sleep_for(std::chrono::nanoseconds duration) const override;
  void advance(std::chrono::nanoseconds duration);

 private:
  mutable std::mutex mu_;
  mutable std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

// HOME, the data home, the claude and codex stores and the stand-in agents
// (claude and codex, found through QUILLHART_<AGENT>_BIN; interactive by
// their configuration file under HOME) in one temporary directory, restored
// when the object ends. Before that, every session of the registries it
// loaded is stopped and the sandbox waits until the process has no more
// threads than it had at the start, so that no session thread outlives the
// test (and its files).
class SessionSandbox {
 public:
  SessionSandbox();
  ~SessionSandbox();
  SessionSandbox(const SessionSandbox&) = delete;
  SessionSandbox& operator=(const SessionSandbox&) = delete;

  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path home() const { return tmp_ / "home"; }
  std::filesystem::path project() const { return tmp_ / "project"; }
  std::filesystem::path data_home() const { return tmp_ / "data"; }
  std::filesystem::path daemon_dir() const { return data_home() / "daemon"; }
  std::filesystem::path records_dir() const { return daemon_dir() / "sessions"; }
  std::filesystem::path claude_store() const { return tmp_ / "claude"; }
  std::filesystem::path codex_store() const { return tmp_ / "codex"; }

  // Adds a line NAME=value to the stand-ins' configuration file.
  void standin_setting(const std::string& name, const std::string& value) const;

  // The registry of the sandbox's daemon directory as a starting daemon
  // loads it, with the daemon's own launcher.
  std::shared_ptr<SessionRegistry> load_registry(
      std::shared_ptr<const MonotonicClock> clock = system_monotonic_clock()) const;

  // A spec of `target` in the project (or `cwd`), 80 by 24.
  SessionSpec spec(TerminalTarget target, bool fresh = true,
                   std::optional<std::filesystem::path> cwd = std::nullopt) const;

 private:
  TempDir tmp_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  size_t threads_at_start_ = 0;
  mutable std::vector<std::shared_ptr<SessionRegistry>> registries_;
};

// The number of threads of this process.
size_t process_thread_count();

// Takes a subscriber's events on a thread of its own until the queue closes
// or `Exited` arrives.
class EventCollector {
 public:
  explicit EventCollector(SubscriberReceiver receiver);
  ~EventCollector();
  EventCollector(const EventCollector&) = delete;
  EventCollector& operator=(const EventCollector&) = delete;

  // The output bytes received so far, joined.
  std::string output() const;
  std::vector<SessionEvent> events() const;
  bool finished() const { return state_->finished.load(); }
  // Waits until the output holds `text`; gives whether it came.
  bool wait_for_output(const std::string& text) const;
  // Waits for the end; the `Exited` event if that was how it ended.
  std::optional<session_event::Exited> wait_exited() const;

 private:
  struct State {
    std::mutex mu;
    std::vector<SessionEvent> events;
    std::atomic<bool> finished{false};
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The registered session a creation made; fails the test (and gives null)
// when the creation failed.
std::shared_ptr<DaemonSession> created_session(SessionRegistry& registry, const Result<SessionInfo>& info);

// The session's held output.
std::string session_output_text(DaemonSession& session);
// Waits until the session's held output contains `text`.
bool wait_for_session_output(DaemonSession& session, const std::string& text);
// Waits until the session is neither pending nor running.
bool wait_for_session_end(DaemonSession& session);
// Writes a line to the session's terminal once it has left pending (fails
// the test when it is not running then).
void type_line(DaemonSession& session, const std::string& line);

}  // namespace qh::test
