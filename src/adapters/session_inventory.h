#pragma once
// Which native sessions an agent holds for one workspace right now, and which
// session files of its store exist at all.

#include <cstddef>
#include <filesystem>
#include <set>
#include <vector>

#include "adapters/agent_kind.h"
#include "adapters/install/agent_install.h"
#include "adapters/session_ref.h"
#include "base/result.h"

namespace qh {

// The longest session title an inventory keeps, in bytes; a longer one is
// cut with a marker.
inline constexpr size_t kSessionTitleLimit = 200;

// Paths compared component by component.
using SessionPathSet = std::set<std::filesystem::path>;

struct SessionInventory {
  std::vector<SessionRef> sessions;  // the workspace's sessions
  SessionPathSet paths;              // every session file of the store, of any workspace
};

// Reads the agent's store afresh (read-only). A missing store gives an empty
// inventory. A single entry that vanishes while it is read, or a database row
// with a missing value, is passed over; failures of the store as a whole
// fail the call.
Result<SessionInventory> inventory_native_sessions(AgentKind agent, const AgentInstall& install,
                                                   const std::filesystem::path& workspace);

// Sorts by id (byte order), then by native path, and keeps the first of
// every run of entries with equal id and native path.
void sort_and_dedupe_sessions(std::vector<SessionRef>& sessions);

}  // namespace qh
