#pragma once
// One session of the session daemon as it lives in memory, shared by every
// thread that serves it, and the launcher interface through which the daemon
// prepares launches.
//
// Locks: the lifecycle lock, then the state lock. The record lock is taken
// alone and then the state lock, never while either of the others is held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "daemon/output_ring.h"
#include "daemon/prepared_launch.h"
#include "daemon/provider_binding.h"
#include "daemon/session_types.h"
#include "limits/limit_event.h"

namespace qh {

// Prepares launches from specs. The daemon's own launcher answers all three
// the same way; `create` calls the third.
class SessionLauncher {
 public:
  virtual ~SessionLauncher() = default;
  virtual Result<PreparedSessionLaunch> prepare_fresh(const SessionSpec& spec) = 0;
  virtual Result<PreparedSessionLaunch> prepare_resumed(const SessionSpec& spec) = 0;
  virtual Result<PreparedSessionLaunch> prepare(const SessionSpec& spec) = 0;
};

// What the state lock guards.
struct SessionStateBlock {
  SessionState state;
  std::optional<uint32_t> pid;
  std::optional<uint64_t> ended_at;  // Unix seconds
  // When the session ended on the monotonic clock.
  std::optional<std::chrono::steady_clock::time_point> ended_mono;
  std::optional<LimitEvent> last_limit;
  std::optional<ProviderSessionBindingSnapshot> binding;
  OutputRing ring;
  std::optional<std::string> recovery_error;
  std::chrono::steady_clock::time_point saved_at;  // when the last record write began
  bool dirty = false;                               // output arrived since that write

  explicit SessionStateBlock(uint64_t capacity) : ring(capacity) {}
};

class DaemonSession {
 public:
  DaemonSession(std::string id, SessionSpec spec, uint64_t created_at, uint64_t ring_capacity,
                std::optional<std::filesystem::path> record_dir);

  const std::string& id() const { return id_; }
  const SessionSpec& spec() const { return spec_; }
  uint64_t created_at() const { return created_at_; }
  // Set only while the session is not yet shared (the record loader).
  void restore_created_at(uint64_t created_at) { created_at_ = created_at; }
  const std::optional<std::filesystem::path>& record_dir() const { return record_dir_; }

  std::mutex& state_mutex() { return state_mutex_; }
  std::mutex& lifecycle_mutex() { return lifecycle_mutex_; }
  std::mutex& record_mutex() { return record_mutex_; }
  std::atomic<bool>& record_deleted() { return record_deleted_; }
  // Only with state_mutex() held.
  SessionStateBlock& state() { return state_; }
  const SessionStateBlock& state() const { return state_; }

 private:
  std::string id_;
  SessionSpec spec_;
  uint64_t created_at_;
  std::optional<std::filesystem::path> record_dir_;
  std::mutex lifecycle_mutex_;
  std::mutex state_mutex_;
  std::mutex record_mutex_;
  std::atomic<bool> record_deleted_{false};
  SessionStateBlock state_;
};

// A new session: state pending, no pid, an empty ring of the given capacity
// (at least 1 byte), created now, saved-at now, with the binding.
std::shared_ptr<DaemonSession> session_build(std::string id, const SessionSpec& spec, uint64_t ring_capacity,
                                             std::optional<ProviderSessionBindingSnapshot> binding,
                                             std::optional<std::filesystem::path> record_dir);

// The session's description; the caller holds its state lock.
SessionInfo session_build_info(const DaemonSession& session);
// The same, taking the state lock.
SessionInfo session_info_snapshot(DaemonSession& session);
// A copy of the binding under the state lock.
std::optional<ProviderSessionBindingSnapshot> session_binding_snapshot(DaemonSession& session);

// Unix seconds now; 0 when the clock reads before 1970.
uint64_t unix_seconds_now();

}  // namespace qh
