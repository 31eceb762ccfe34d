/*
 * Provides the default monotonic clock, the teardown of an unreaped child, and the construction
 * and snapshot helpers for daemon sessions. A session is built with its creation time in Unix
 * seconds and its save time on its own clock, and is then given its binding under the state lock.
 * The info and binding snapshots copy state either under a lock the caller already holds or by
 * taking it themselves.
 */
#include "daemon/sessions/daemon_session.h"

#include <chrono>
#include <thread>

#include "base/never_destroyed.h"
#include "process_group/pty_child.h"

namespace qh {

namespace {

class SystemMonotonicClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) const override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<const MonotonicClock> system_monotonic_clock() {
  // One clock shared across the process and never destroyed, so callers running during static
  // destruction still reach a live object.
  static const NeverDestroyed<std::shared_ptr<const MonotonicClock>> clock(
      std::make_shared<const SystemMonotonicClock>());
  return *clock;
}

SessionChild::~SessionChild() {
  // A child already reaped needs nothing; otherwise it is ended and then waited on, so the last
  // holder leaves no unreaped process behind.
  if (process.reaped()) return;
  pty_child_end(process);
  (void)process.wait();
}

DaemonSession::DaemonSession(std::string id, SessionSpec spec, uint64_t created_at, uint64_t ring_capacity,
                             std::optional<std::filesystem::path> record_dir,
                             std::shared_ptr<const MonotonicClock> clock)
    : id_(std::move(id)),
      spec_(std::move(spec)),
      created_at_(created_at),
      record_dir_(std::move(record_dir)),
      clock_(std::move(clock)),
      state_(ring_capacity) {
  // The save throttle counts from construction, so the first output-driven save comes at least
  // kSessionSaveInterval after creation.
  state_.saved_at = clock_->now();
  // Only a target naming an agent gets a limit detector; a shell target leaves it empty.
  if (spec_.target.agent) detector_.emplace(*spec_.target.agent);
}

uint64_t unix_seconds_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

std::shared_ptr<DaemonSession> session_build(std::string id, const SessionSpec& spec, uint64_t ring_capacity,
                                             std::optional<ProviderSessionBindingSnapshot> binding,
                                             std::optional<std::filesystem::path> record_dir,
                                             std::shared_ptr<const MonotonicClock> clock) {
  auto session = std::make_shared<DaemonSession>(std::move(id), spec, unix_seconds_now(), ring_capacity,
                                                 std::move(record_dir), std::move(clock));
  // The binding is set under the state lock, although no other thread holds the session yet.
  std::lock_guard lock(session->state_mutex());
  session->state().binding = std::move(binding);
  return session;
}

bool session_save_due(const DaemonSession& session) {
  const SessionStateBlock& s = session.state();
  // Example: saved at t with output arriving at t+0.4; the save is not due until t+1.0, and never
  // while dirty is false.
  return s.dirty && session.monotonic_now() - s.saved_at >= kSessionSaveInterval;
}

SessionInfo session_build_info(const DaemonSession& session) {
  const SessionStateBlock& s = session.state();
  SessionInfo info;
  info.id = session.id();
  info.target = session.spec().target;
  info.cwd = session.spec().cwd;
  info.created_at = session.created_at();
  info.pid = s.pid;
  info.state = s.state;
  info.first_seq = ring_first_seq(s.ring);
  info.next_seq = s.ring.next_seq();
  info.last_limit = s.last_limit;
  info.native_session = clone_native_task_session(s.binding);
  info.recovery_error = s.recovery_error;
  return info;
}

SessionInfo session_info_snapshot(DaemonSession& session) {
  std::lock_guard lock(session.state_mutex());
  return session_build_info(session);
}

std::optional<ProviderSessionBindingSnapshot> session_binding_snapshot(DaemonSession& session) {
  std::lock_guard lock(session.state_mutex());
  return session.state().binding;
}

}  // namespace qh
