#pragma once
// Which agents are limited right now, by a project's limit history.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/result.h"
#include "limits/limit_history.h"

namespace qh {

// A limit without a reset time is taken to hold this long after it was seen.
inline constexpr uint64_t kLimitAssumedSeconds = 3600;

// The instant a limit stops being in force: its reset time, else an hour
// after it was seen (saturating).
uint64_t limit_in_force_until(const LimitEvent& event);

// For each agent, the newest record of `<project_dir>/.quillhart/
// limit-history.json` (the greatest detection time; of equal times the one
// written last), kept only while it is in force at `now_unix`: before its
// reset time, or before an hour after its detection when it names none. At
// most one record per agent, in no defined order. A history that cannot be
// read is the error of limit_history_read; a missing one gives none.
Result<std::vector<LimitRecord>> latest_limit_per_agent(const std::filesystem::path& project_dir,
                                                        uint64_t now_unix);

}  // namespace qh
