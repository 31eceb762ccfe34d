/*
 * Guards the map from session id to shared session with map_mutex_; each method holds that lock
 * for its whole body, and callers only ever get copies of the shared pointers.
 */
#include "daemon/session_registry.h"

namespace qh {

// Inserting under an id already present replaces that entry; the old session is returned, or null
// if there was none.
std::shared_ptr<DaemonSession> SessionRegistry::insert(std::shared_ptr<DaemonSession> session) {
  std::lock_guard lock(map_mutex_);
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

}  // namespace qh
