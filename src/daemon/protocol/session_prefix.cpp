/*
 * Shortens session ids for display, and turns typed text into one full id by listing the daemon's
 * sessions and counting the ids that begin with it.
 */
#include "daemon/protocol/session_prefix.h"

#include <fmt/format.h>

namespace qh {

std::string session_short_id(std::string_view id) { return std::string(id.substr(0, 8)); }

Result<std::string> daemon_resolve_session_prefix(DaemonClient& client, std::string_view text) {
  QH_TRY_ASSIGN(sessions, daemon_list_sessions(client));
  std::string found;
  size_t matches = 0;
  for (const SessionInfo& info : sessions) {
    if (!info.id.starts_with(text)) continue;
    ++matches;
    found = info.id;
  }
  // found is used only when exactly one id matched. With several matches it holds the last one and
  // is dropped.
  if (matches == 1) return found;
  if (matches == 0) return AppError(fmt::format("no daemon session matches {}", text));
  return AppError(fmt::format("{} matches {} sessions; use more characters", text, matches));
}

}  // namespace qh
