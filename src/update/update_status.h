#pragma once
// The record of the last release check, `update-status.json` in the data
// home: what `update` wrote and `doctor` reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "update/version.h"

namespace qh {

struct UpdateStatus {
  uint32_t schema_version = 1;
  std::string checked_at;  // RFC 3339
  std::string current;     // the version that made the check
  std::string latest;      // the newest published version
  std::string channel;
  bool update_available = false;
  std::string source;      // the release source asked

  bool operator==(const UpdateStatus&) const = default;
};

// One look at the release source, held in memory.
struct ReleaseCheck {
  std::string channel;  // from the release pointer
  std::string source;   // the release source's base
  Version current;      // the running program's version
  Version latest;       // from the release pointer
};

// The record of a check made at `checked_at` (RFC 3339): update_available
// exactly when `latest` is greater than `current`.
UpdateStatus update_status_from_check(const ReleaseCheck& check, std::string checked_at);

// The record as `update-status.json` holds it: pretty-printed with two
// spaces, members in declared order, and a final newline.
std::string update_status_to_json(const UpdateStatus& status);

// Writes the record to `update-status.json` (atomically), creating the data
// home (0700) when it is missing ("cannot create {}").
Status write_update_status(const std::filesystem::path& data_home, const UpdateStatus& status);

// `update-status.json` in the data home.
std::filesystem::path update_status_path(const std::filesystem::path& data_home);

// Reads the record from JSON text: one object with all seven members, each of
// its type; other members are passed over.
Result<UpdateStatus> update_status_from_json(std::string_view text);

// The record in the data home, or nothing when the file is missing, cannot
// be read or does not hold the record (each such case logged at debug level).
std::optional<UpdateStatus> read_update_status(const std::filesystem::path& data_home);

}  // namespace qh
