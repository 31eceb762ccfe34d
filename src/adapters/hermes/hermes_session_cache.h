#pragma once
// The local cache of the remote Hermes agent's sessions,
// <data home>/hermes/sessions.json. Read only; nothing here writes it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qh {

struct CachedSession {
  std::string id;
  std::optional<std::string> title;
  uint64_t updated_at = 0;  // seconds since the Unix epoch
  bool transcript = false;
};

struct SessionCache {
  std::string host;
  std::optional<std::string> remote_cwd;
  uint64_t synced_at = 0;
  std::vector<CachedSession> sessions;
};

// Each record is an object (keys in any order, unknown keys skipped, a known
// key given twice refused) or an array of its values in declared order;
// missing values take their defaults. Only white space may follow.
Result<SessionCache> parse_hermes_session_cache(std::string_view text);

}  // namespace qh
