#pragma once
// The limit history of a project: every limit the session daemon saw in the
// project's agent sessions, in `<project>/.quillhart/limit-history.json`.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "limits/limit_event.h"

namespace qh {

// A history file above this size is corrupt.
inline constexpr size_t kLimitHistoryMaxBytes = size_t{4} << 20;

// One entry of the history: {"session_id", "event"}.
struct LimitRecord {
  std::string session_id;
  LimitEvent event;

  bool operator==(const LimitRecord&) const = default;
};

// `<project_dir>/.quillhart/limit-history.json`.
std::filesystem::path limit_history_path(const std::filesystem::path& project_dir);

// Reads one record object: both keys required, a key given twice refused,
// other keys ignored.
Result<LimitRecord> limit_record_from_json(const nlohmann::json& value);

// The records of the project's history in the order written; a missing file
// is an empty history. The file is read without following a symbolic link.
// Errors: "could not read {path}" with the system's reason; "corrupt limit
// history at {path}" with the reason for content that is not a JSON array
// of records, not UTF-8, or larger than kLimitHistoryMaxBytes.
Result<std::vector<LimitRecord>> limit_history_read(const std::filesystem::path& project_dir);

}  // namespace qh
