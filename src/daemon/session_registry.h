#pragma once
// The daemon's sessions: the map from session id to the shared session, with
// what sessions created later need (the records directory, the launcher and
// the ring capacity). Locks: the creation lock, then the map lock, then a
// session's own locks.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/daemon_session.h"

namespace qh {

// The most sessions the daemon holds at once, ended ones included.
inline constexpr size_t kDaemonSessionLimit = 64;

class SessionRegistry {
 public:
  SessionRegistry(std::filesystem::path record_dir, std::shared_ptr<SessionLauncher> launcher, uint64_t ring_capacity,
                  std::chrono::nanoseconds duration)
      : record_dir_(std::move(record_dir)),
        launcher_(std::move(launcher)),
        ring_capacity_(ring_capacity),
        duration_(duration) {}

  const std::filesystem::path& record_dir() const { return record_dir_; }
  const std::shared_ptr<SessionLauncher>& launcher() const { return launcher_; }
  uint64_t ring_capacity() const { return ring_capacity_; }
  // Kept for the daemon command, which decides what it is for.
  std::chrono::nanoseconds duration() const { return duration_; }

  std::mutex& creation_mutex() { return creation_mutex_; }
  std::atomic<bool>& closed() { return closed_; }

  // Registers a session under its id; returns the session it replaced.
  std::shared_ptr<DaemonSession> insert(std::shared_ptr<DaemonSession> session);
  std::shared_ptr<DaemonSession> find(const std::string& id);
  std::vector<std::shared_ptr<DaemonSession>> sessions();
  size_t size();

 private:
  std::filesystem::path record_dir_;
  std::shared_ptr<SessionLauncher> launcher_;
  uint64_t ring_capacity_;
  std::chrono::nanoseconds duration_;
  std::mutex creation_mutex_;
  std::mutex map_mutex_;
  std::map<std::string, std::shared_ptr<DaemonSession>> map_;
  std::atomic<bool> closed_{false};
};

}  // namespace qh
