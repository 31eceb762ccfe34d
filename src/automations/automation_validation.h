#pragma once
// The checks a definition passes before it is saved and again whenever a
// run is queued, and the arithmetic of its due times. Each check stops at
// the first rule that fails, with a sentence that says what to choose
// instead; nothing is repaired and nothing outside the settings is looked at.

#include <cstdint>
#include <string_view>

#include "automations/automation_records.h"
#include "base/result.h"

namespace qh {

inline constexpr size_t kRequestMaxBytes = 8192;

Status validate_automation_config(const AutomationConfig& config);
Status github_watch_validate(const GithubWatch& watch);

// A GitHub repository named "owner/name": each part 1 to 100 bytes of ASCII
// letters, digits, "-", "." and "_", not starting with "-" (so the name holds
// no further "/").
bool is_valid_github_repository_slug(std::string_view text);

// The `nextRunAt` stored when a definition is saved at `now`: for a GitHub
// trigger the later of the first run and now; for an interval trigger the
// first run when it is not before now, else the first slot strictly after
// now.
int64_t automation_first_due_at(const AutomationTrigger& trigger, int64_t first_run_at, uint32_t interval_minutes,
                                int64_t now);

struct ScheduleAdvance {
  int64_t scheduled_at = 0;  // the latest slot not after now
  uint64_t missed_count = 0; // earlier slots folded into this run
  int64_t next_run_at = 0;   // the first slot after now
};

// A scheduled run queued at `now`, when the stored next run was `next_run_at`.
ScheduleAdvance automation_schedule_advance(int64_t next_run_at, uint32_t interval_minutes, int64_t now);

}  // namespace qh
