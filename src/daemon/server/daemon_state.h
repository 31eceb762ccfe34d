#pragma once
// What every thread of a running session daemon shares: the access token,
// its files, its sessions and whether it is shutting down.

#include <atomic>
#include <memory>
#include <string>

#include "daemon/protocol/daemon_paths.h"
#include "daemon/sessions/session_registry.h"

namespace qh {

struct DaemonState {
  DaemonState(std::string token_, DaemonPaths paths_, std::shared_ptr<SessionRegistry> registry_)
      : token(std::move(token_)), paths(std::move(paths_)), registry(std::move(registry_)) {}

  const std::string token;  // 64 lower-case hexadecimal characters
  const DaemonPaths paths;
  const std::shared_ptr<SessionRegistry> registry;
  // Set once by a `shutdown` request; the accept loop and the housekeeping
  // thread end when they see it.
  std::atomic<bool> shutting_down{false};
};

}  // namespace qh
