#pragma once
// Resuming an ended daemon session: a new session that continues exactly the
// native conversation of the old one, refused whenever another writer cannot
// be ruled out or another conversation could be picked.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "daemon/sessions/session_registry.h"
#include "daemon/protocol/session_types.h"

namespace qh {

// The `resume` request, under the creation lock: the new session's info.
// The old session is left as it is.
Result<SessionInfo> daemon_resume_handler(SessionRegistry& registry, const std::string& session_id, uint16_t cols,
                                          uint16_t rows);

}  // namespace qh
