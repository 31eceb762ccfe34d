#pragma once
// The daemon's sessions: the map from session id to the shared session, with
// what sessions created later need (the records directory, the launcher and
// the ring capacity). Locks: the creation lock, then the map lock, then a
// session's own locks.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/sessions/daemon_session.h"

namespace qh {

// The most sessions the daemon holds at once, ended ones included.
inline constexpr size_t kDaemonSessionLimit = 64;

class SessionRegistry {
 public:
  SessionRegistry(std::filesystem::path record_dir, std::shared_ptr<SessionLauncher> launcher, uint64_t ring_capacity,
                  std::chrono::nanoseconds duration,
                  std::shared_ptr<const MonotonicClock> clock = system_monotonic_clock())
      : record_dir_(std::move(record_dir)),
        launcher_(std::move(launcher)),
        ring_capacity_(ring_capacity),
        duration_(duration),
        clock_(std::move(clock)) {}

  const std::filesystem::path& record_dir() const { return record_dir_; }
  const std::shared_ptr<SessionLauncher>& launcher() const { return launcher_; }
  uint64_t ring_capacity() const { return ring_capacity_; }
  // Kept for the daemon command, which decides what it is for.
  std::chrono::nanoseconds duration() const { return duration_; }
  // The clock the registry's sessions and its sweep go by.
  const std::shared_ptr<const MonotonicClock>& clock() const { return clock_; }

  std::mutex& creation_mutex() { return creation_mutex_; }
  std::atomic<bool>& closed() { return closed_; }

  // Registers a session under its id; returns the session it replaced.
  std::shared_ptr<DaemonSession> insert(std::shared_ptr<DaemonSession> session);
  std::shared_ptr<DaemonSession> find(const std::string& id);
  std::vector<std::shared_ptr<DaemonSession>> sessions();
  size_t size();
  // Under the map lock: refuses with the session-limit message when the map
  // holds kDaemonSessionLimit sessions, else makes a session with `make`
  // (given a new session id) and registers it when that succeeds. So two
  // creations cannot both take the last free place.
  Result<std::shared_ptr<DaemonSession>> register_new(
      const std::function<Result<std::shared_ptr<DaemonSession>>(std::string id)>& make);
  // Unregisters a session; true when it was registered.
  bool remove(const std::string& id);
  // Calls `visit` for every session, in id order, with the map lock held;
  // stops at the first error and returns it.
  Status for_each_locked(const std::function<Status(DaemonSession&)>& visit);

 private:
  std::filesystem::path record_dir_;
  std::shared_ptr<SessionLauncher> launcher_;
  uint64_t ring_capacity_;
  std::chrono::nanoseconds duration_;
  std::shared_ptr<const MonotonicClock> clock_;
  std::mutex creation_mutex_;
  std::mutex map_mutex_;
  std::map<std::string, std::shared_ptr<DaemonSession>> map_;
  std::atomic<bool> closed_{false};
};

}  // namespace qh
