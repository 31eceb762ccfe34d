#pragma once
// The automation worker: executes one queued run of an automation from its
// start to its recorded outcome. Started by the background scheduler as
// `--quillhart-automation-worker DIR RUN_ID`, with the scheduler's lease
// pipe as its standard input: when the lease closes, the run stops.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace qh {

inline constexpr size_t kChangeSummaryMaxBytes = 131072;
inline constexpr size_t kChangeSummaryKeptChars = 65536;

// Success means the outcome was recorded, whatever the run's own result; an
// error means nothing, or only part, was recorded (the store could not be
// opened, the run is no longer queued, the final save failed). `data_home`
// holds what the provider check and the spending check read.
Status execute_automation_run(const std::filesystem::path& data_home, const std::filesystem::path& dir,
                              const std::string& run_id);

}  // namespace qh
