#pragma once
// Naming a daemon session from the command line: the short id shown to
// users, and resolving a full id or a unique prefix of one.

#include <string>
#include <string_view>

#include "base/result.h"
#include "daemon/protocol/daemon_client.h"

namespace qh {

// The first 8 characters of a session id (the whole id when shorter).
std::string session_short_id(std::string_view id);

// Lists the daemon's sessions and gives the one id that starts with `text`
// (byte for byte; an empty text is a prefix of every id). "no daemon session
// matches {}" for none, "{} matches {} sessions; use more characters" for
// several.
Result<std::string> daemon_resolve_session_prefix(DaemonClient& client, std::string_view text);

}  // namespace qh
