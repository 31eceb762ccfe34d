/*
 * Keeps the daemon's session map behind one mutex, which every member holds for its whole body, so
 * lookups, snapshots and creations never interleave. sessions() copies the shared pointers so
 * callers can use the sessions after the lock is released; for_each_locked instead runs its
 * visitor while the lock is held.
 */
#include "daemon/sessions/session_registry.h"

#include "core/random.h"

namespace qh {

std::shared_ptr<DaemonSession> SessionRegistry::insert(std::shared_ptr<DaemonSession> session) {
  std::lock_guard lock(map_mutex_);
  // For an unregistered id, operator[] creates an empty slot, so moving out of it yields null and
  // insert returns nothing replaced.
  std::shared_ptr<DaemonSession>& slot = map_[session->id()];
  std::shared_ptr<DaemonSession> replaced = std::move(slot);
  slot = std::move(session);
  return replaced;
}

std::shared_ptr<DaemonSession> SessionRegistry::find(const std::string& id) {
  std::lock_guard lock(map_mutex_);
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<DaemonSession>> SessionRegistry::sessions() {
  std::lock_guard lock(map_mutex_);
  std::vector<std::shared_ptr<DaemonSession>> out;
  out.reserve(map_.size());
  for (const auto& [_, s] : map_) out.push_back(s);
  return out;
}

size_t SessionRegistry::size() {
  std::lock_guard lock(map_mutex_);
  return map_.size();
}

Result<std::shared_ptr<DaemonSession>> SessionRegistry::register_new(
    const std::function<Result<std::shared_ptr<DaemonSession>>(std::string id)>& make) {
  std::lock_guard lock(map_mutex_);
  // Checked under the same lock as the insertion below, so the count cannot change between the
  // test and the insert; at the limit no id is drawn and make is never called.
  if (map_.size() >= kDaemonSessionLimit) {
    return AppError("daemon session limit reached; use quillhart daemon forget <id> for ended sessions");
  }
  // Redraws until the id is unused, so a new session never replaces a registered one.
  std::string id = uuid_v4();
  while (map_.contains(id)) id = uuid_v4();
  // make runs with the map lock held; when it fails, its error is returned and nothing is
  // registered.
  QH_TRY_ASSIGN(session, make(std::move(id)));
  map_[session->id()] = session;
  return session;
}

bool SessionRegistry::remove(const std::string& id) {
  std::lock_guard lock(map_mutex_);
  return map_.erase(id) > 0;
}

Status SessionRegistry::for_each_locked(const std::function<Status(DaemonSession&)>& visit) {
  std::lock_guard lock(map_mutex_);
  // The visitor runs under the map lock, which is a plain std::mutex, so a visitor that calls back
  // into a locking member of this registry would deadlock.
  for (const auto& [_, s] : map_) QH_TRY_STATUS(visit(*s));
  return ok_status();
}

}  // namespace qh
