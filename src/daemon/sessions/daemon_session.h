#pragma once
// One session of the session daemon as it lives in memory, shared by every
// thread that serves it, and the launcher interface through which the daemon
// prepares launches.
//
// Locks: the lifecycle lock, then the state lock. The record lock is taken
// alone and then the state lock, never while either of the others is held.
// The detector lock and a child's own lock are taken alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/unique_fd.h"
#include "daemon/sessions/output_ring.h"
#include "daemon/protocol/prepared_launch.h"
#include "daemon/protocol/provider_binding.h"
#include "daemon/protocol/session_types.h"
#include "daemon/sessions/subscriber_queue.h"
#include "limits/limit_detector.h"
#include "limits/limit_event.h"
#include "process_group/child_process.h"

namespace qh {

// The monotonic clock behind the daemon's timing rules (the one-second save
// throttle, the half-second sweep); tests put a clock of their own in.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) const = 0;
};

// The system's steady clock and a plain sleep.
std::shared_ptr<const MonotonicClock> system_monotonic_clock();

// A session's child process, shared by the session's handles and its reader
// thread, under a lock of its own. When the last holder lets go of a child
// that nobody reaped, it is ended (SIGHUP, then SIGKILL) and reaped.
struct SessionChild {
  explicit SessionChild(ChildProcess p) : process(std::move(p)) {}
  ~SessionChild();
  SessionChild(const SessionChild&) = delete;
  SessionChild& operator=(const SessionChild&) = delete;

  std::mutex mutex;
  ChildProcess process;
};

// What a launched session holds under its lifecycle lock.
struct SessionProcess {
  std::shared_ptr<SessionChild> child;
  UniqueFd master;  // window-size changes
  UniqueFd writer;  // input
};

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
  bool dirty = false;                              // output arrived since that write
  // The attached clients' queues.
  std::vector<SubscriberSender> subscribers;

  explicit SessionStateBlock(uint64_t capacity) : ring(capacity) {}
};

class DaemonSession {
 public:
  DaemonSession(std::string id, SessionSpec spec, uint64_t created_at, uint64_t ring_capacity,
                std::optional<std::filesystem::path> record_dir,
                std::shared_ptr<const MonotonicClock> clock = system_monotonic_clock());

  const std::string& id() const { return id_; }
  const SessionSpec& spec() const { return spec_; }
  uint64_t created_at() const { return created_at_; }
  // Set only while the session is not yet shared (the record loader).
  void restore_created_at(uint64_t created_at) { created_at_ = created_at; }
  const std::optional<std::filesystem::path>& record_dir() const { return record_dir_; }
  std::chrono::steady_clock::time_point monotonic_now() const { return clock_->now(); }

  std::mutex& state_mutex() { return state_mutex_; }
  std::mutex& lifecycle_mutex() { return lifecycle_mutex_; }
  std::mutex& record_mutex() { return record_mutex_; }
  std::atomic<bool>& record_deleted() { return record_deleted_; }
  // Only with record_mutex() held: the record file's text around its output
  // when this session knows the file to hold exactly what a save would
  // write, else empty. A save whose text would match writes nothing.
  std::string& record_frame_on_disk() { return record_frame_on_disk_; }
  std::mutex& detector_mutex() { return detector_mutex_; }
  // Only with detector_mutex() held; none for a shell session.
  std::optional<LimitDetector>& detector() { return detector_; }
  // Only with lifecycle_mutex() held; none before launch and after a stop.
  std::optional<SessionProcess>& process() { return process_; }
  // Only with state_mutex() held.
  SessionStateBlock& state() { return state_; }
  const SessionStateBlock& state() const { return state_; }

 private:
  std::string id_;
  SessionSpec spec_;
  uint64_t created_at_;
  std::optional<std::filesystem::path> record_dir_;
  std::shared_ptr<const MonotonicClock> clock_;
  std::mutex lifecycle_mutex_;
  std::mutex state_mutex_;
  std::mutex record_mutex_;
  std::atomic<bool> record_deleted_{false};
  std::string record_frame_on_disk_;
  std::mutex detector_mutex_;
  std::optional<LimitDetector> detector_;
  std::optional<SessionProcess> process_;
  SessionStateBlock state_;
};

// A new session: state pending, no pid, an empty ring of the given capacity
// (at least 1 byte), created now, saved-at now, with the binding and, for an
// agent, a limit detector of its own.
std::shared_ptr<DaemonSession> session_build(std::string id, const SessionSpec& spec, uint64_t ring_capacity,
                                             std::optional<ProviderSessionBindingSnapshot> binding,
                                             std::optional<std::filesystem::path> record_dir,
                                             std::shared_ptr<const MonotonicClock> clock = system_monotonic_clock());

// Saves driven by output are at least this far apart.
inline constexpr std::chrono::seconds kSessionSaveInterval{1};
// Whether the session holds output its record lacks and its last save began
// at least kSessionSaveInterval ago; the caller holds its state lock.
bool session_save_due(const DaemonSession& session);

// The session's description; the caller holds its state lock.
SessionInfo session_build_info(const DaemonSession& session);
// The same, taking the state lock.
SessionInfo session_info_snapshot(DaemonSession& session);
// A copy of the binding under the state lock.
std::optional<ProviderSessionBindingSnapshot> session_binding_snapshot(DaemonSession& session);

// Unix seconds now; 0 when the clock reads before 1970.
uint64_t unix_seconds_now();

}  // namespace qh
