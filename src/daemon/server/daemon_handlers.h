#pragma once
// The daemon's handlers of the requests that list, stop and forget sessions
// and that reach a session's terminal.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "daemon/sessions/session_registry.h"
#include "daemon/protocol/session_types.h"

namespace qh {

// `list`: one sweep, then every session's info, oldest first (ties by id).
std::vector<SessionInfo> daemon_list_handler(SessionRegistry& registry);

// `input` and `sendInput`: the base64 data (canonical, padded) written to
// the session's terminal.
Status daemon_input_handler(SessionRegistry& registry, const std::string& session_id, const std::string& data);

// `resize`: the terminal's size, raised to at least 40 by 12.
Status daemon_resize_handler(SessionRegistry& registry, const std::string& session_id, uint16_t cols, uint16_t rows);

// `terminate`: stops a pending or running session, leaves an ended one as it
// is, and refuses an interrupted one, whose process this daemon does not own.
Status daemon_terminate_handler(SessionRegistry& registry, const std::string& session_id);

// `forget`, under the creation lock: refuses a live session and one whose
// recorded process may still run; settles the bindings of overlapping fresh
// sessions of the same agent and project; deletes the record and
// unregisters the session.
Status daemon_forget_handler(SessionRegistry& registry, const std::string& session_id);

}  // namespace qh
