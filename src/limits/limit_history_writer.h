#pragma once
// Adding a record to a project's limit history, beside its reader. The file
// holds at most kLimitHistoryMaxRecords records and is replaced whole.
//
// Two writers in one process must not run at once (each reads, extends and
// replaces the file, so one record would be lost); callers serialise them.

#include <cstddef>
#include <filesystem>

#include "base/result.h"
#include "limits/limit_history.h"

namespace qh {

inline constexpr size_t kLimitHistoryMaxRecords = 500;

// The history as written: one compact JSON array of {"session_id", "event"}
// objects, no trailing newline.
Result<std::string> limit_history_to_json(const std::vector<LimitRecord>& records);

// Reads `<project_dir>/.quillhart/limit-history.json` (a missing file is an
// empty history), appends the record and, past 500 records, keeps the 500
// newest by detection time (a stable sort, so records of one time keep their
// order; below the bound nothing is reordered). The file is replaced through
// a private temporary file `limit-history.<uuid>.tmp` and has mode 0600.
// A history that cannot be read ("could not read {}", "corrupt limit history
// at {}") is left as it is and its error returned. Other errors: "limit
// history path has no parent", "could not serialize limit history", "could
// not write temporary limit history {}", "could not install limit history
// {}", each with its cause.
Status limit_history_append(const std::filesystem::path& project_dir, LimitRecord record);

}  // namespace qh
