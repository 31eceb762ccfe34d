#pragma once
// A reference to one native session that an agent stored on this machine.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/clock.h"

namespace qh {

// A point in time as seconds and nanoseconds since the Unix epoch. Never
// before the epoch: every constructor clamps earlier instants to it, because
// the stored form cannot hold them and the epoch already stands for
// "unknown time" wherever an agent's store gives none.
struct SessionTime {
  int64_t secs = 0;
  uint32_t nanos = 0;

  auto operator<=>(const SessionTime&) const = default;
  bool operator==(const SessionTime&) const = default;
};

SessionTime session_time_epoch();
// Milliseconds since the epoch; a negative count gives the epoch.
SessionTime session_time_from_unix_ms(int64_t ms);
// Whole seconds since the epoch; a negative count gives the epoch.
SessionTime session_time_from_unix_secs(int64_t secs);
// A file-system time (as modification times are reported); instants before
// the epoch give the epoch.
SessionTime session_time_from_file_time(std::filesystem::file_time_type t);
// Nanoseconds since the epoch; a negative count gives the epoch.
SessionTime session_time_from_unix_nanos(int64_t nanos);
// An instant as the clock reads it; one before the epoch gives the epoch.
SessionTime session_time_from_instant(const UnixInstant& t);
// The wall clock now (the epoch when it reads earlier).
SessionTime session_time_now();

struct SessionRef {
  std::string id;                     // the agent's own identifier (what its resume option takes)
  std::filesystem::path cwd;          // the workspace the caller asked about, unchanged
  SessionTime updated_at;             // last change; the epoch means unknown
  std::optional<std::string> title;   // only where the agent's store gives one
  std::filesystem::path native_path;  // the file or store that holds the session

  bool operator==(const SessionRef&) const = default;
};

// A reference with `cwd` = the workspace and no title.
SessionRef session_ref_from_parts(std::string id, const std::filesystem::path& workspace,
                                  std::filesystem::path native_path, SessionTime time);

// The later of two references; the second one when both times are equal.
const SessionRef& newer_session_ref(const SessionRef& a, const SessionRef& b);
// The newest entry of a list, the last one among equals; nothing when empty.
std::optional<SessionRef> newest_session_ref(const std::vector<SessionRef>& refs);

class JsonWriter;

// Writes the stored form into a writer (for records that embed it); a path
// that is not valid UTF-8 makes the writer fail.
void write_session_ref(JsonWriter& writer, const SessionRef& ref);
// Reads the stored form from a parsed value; all five keys are required.
Result<SessionRef> read_session_ref(const nlohmann::json& value);

// The stored form: a compact JSON object with "id", "cwd", "updated_at"
// ({"secs_since_epoch", "nanos_since_epoch"}), "title" (string or null) and
// "native_path", in that order. Fails when a path is not valid UTF-8.
Result<std::string> session_ref_to_json(const SessionRef& ref);
// Reads the stored form back; all five keys are required.
Result<SessionRef> session_ref_from_json(std::string_view json_text);

}  // namespace qh
