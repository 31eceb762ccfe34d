/*
 * Lists Hermes sessions from the local cache at <data_home>/hermes/sessions.json. A missing cache
 * gives an empty inventory, and an unreadable, non-UTF-8 or unparsable one is an error. Sessions
 * are listed only when the trimmed host of the configured SSH lane equals the cache's host.
 * Otherwise only the cache path is recorded.
 */
#include "adapters/hermes/hermes_sessions.h"

#include <fmt/format.h>

#include <limits>

#include "adapters/hermes/hermes_config.h"
#include "adapters/hermes/hermes_session_cache.h"
#include "adapters/shared/store_files.h"
#include "core/text.h"

namespace qh {

namespace fs = std::filesystem;

Result<SessionInventory> inventory_hermes_sessions(const fs::path& data_home, const fs::path& workspace) {
  SessionInventory inv;
  const fs::path cache_path = data_home / "hermes" / "sessions.json";
  const std::string shown = display_path(cache_path);
  auto read = read_own_file(cache_path);
  if (!read.ok()) return std::move(read).error().context(fmt::format("could not read {}", shown));
  if (!read.value()) return inv;
  // The cache is text; bytes that are not UTF-8 are a failed read, not a
  // cache that fails to parse.
  if (!is_valid_utf8(*read.value())) {
    return AppError("stream did not contain valid UTF-8").context(fmt::format("could not read {}", shown));
  }
  auto cache = parse_hermes_session_cache(*read.value());
  if (!cache.ok()) return std::move(cache).error().context(fmt::format("corrupt Hermes session cache at {}", shown));
  // The path is recorded even when the host check below leaves the session list empty.
  inv.paths.insert(cache_path);

  auto lane = load_hermes_lane_config(data_home);
  // A missing or invalid lane is not an error here. A toml host " box " trims to "box" and matches
  // a cache host of "box".
  if (!lane || trim(lane->host) != cache->host) return inv;
  for (const CachedSession& s : cache->sessions) {
    // Seconds beyond the signed 64-bit range are held at its end.
    const int64_t secs = s.updated_at > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                             ? std::numeric_limits<int64_t>::max()
                             : static_cast<int64_t>(s.updated_at);
    // Only whole seconds are known, so the sub-second part is 0; titles are cut to
    // kSessionTitleLimit with a marker.
    SessionRef ref = session_ref_from_parts(s.id, workspace, cache_path, SessionTime{secs, 0});
    if (s.title) ref.title = truncate_with_marker(*s.title, kSessionTitleLimit);
    inv.sessions.push_back(std::move(ref));
  }
  return inv;
}

}  // namespace qh
