#pragma once
// What a GitHub watch keeps in the task store around its checks: the
// definition with its watch state, the events and cursor a successful check
// stores, the counted failure with its backoff (and pause) a failed one
// records, and the fresh state a saved definition starts from.
//
// Each recorder is one immediate transaction that first makes sure the check
// still counts: a definition edited, disabled or deleted meanwhile, or a
// watch reset, makes it write nothing. Only the data home's rate-limit row
// is raised before that, on its own, whatever the check's standing.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "automations/automation_records.h"
#include "automations/runner/github_poller.h"
#include "base/result.h"

namespace qh {

struct TaskStore;

// Pending events a check stores up to (more once runs reserved some).
inline constexpr int64_t kGithubPendingCap = 100;
inline constexpr size_t kGithubBatchMaxEvents = 1000;
inline constexpr uint32_t kGithubPauseAfterFailures = 5;

// The undeleted automation with its watch state; nothing when either is
// missing.
Result<std::optional<std::pair<Automation, PollState>>> automation_load_with_poll_state(TaskStore& store,
                                                                                         std::string_view automation_id);

// The wait after the n-th failure in a row: 60 s shifted left by n, at most
// by 6 (64 minutes).
int64_t github_poll_backoff_ms(uint32_t failures);

// Stores the new events of a successful check (at most up to the pending
// cap), advances the cursor and validator, clears the error and sets the
// next check. `before` is the state the check started from.
Status github_poll_record_events(TaskStore& store, const Automation& automation, const PollState& before,
                                 const GithubFetchResult& result, int64_t now);

// Counts a failed check of `generation`: the error text with its retry or
// pause sentence, the next check after the backoff, and for the fifth
// failure in a row or a permanent failure the definition disabled with its
// version raised.
Status github_poll_record_error(TaskStore& store, const Automation& automation, std::string_view generation,
                                const AppError& error, int64_t now);

// Replaces the watch state of a definition that was just saved: none for a
// definition without a watch or not enabled, else a fresh state with a new
// generation, starting at the later of now and the first run (whole
// seconds). Callers run it inside the transaction that saved the definition.
Status github_watch_reset_poll_state(TaskStore& store, const Automation& automation, int64_t now);

}  // namespace qh
