#pragma once
// The GitHub poll worker: the short-lived process the scheduler starts for a
// due watch. It makes sure the check is still wanted, checks the watched
// repository through the project's remote and records the outcome.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "automations/runner/github_poller.h"
#include "base/result.h"

namespace qh {

// Resolves the watch's remote in `workspace`, refuses one that now names
// another repository ("The GitHub remote changed. Review and save the watch
// again") and runs the check.
Result<GithubFetchResult> github_watch_check(const std::filesystem::path& workspace, const GithubWatch& watch,
                                             const PollState& state, const std::atomic<bool>& cancel,
                                             std::chrono::milliseconds budget = kGithubCheckBudget);

// One pass for one automation of the store in `data_dir`: nothing at all
// unless the definition is still enabled at `version`, its watch still at
// `generation` and due; otherwise one check, recorded unless the lease ended
// meanwhile. Errors are the worker's own failures (the store, the recorder).
Status github_poll_worker_main(const std::filesystem::path& data_dir, const std::string& automation_id,
                               int64_t version, const std::string& generation);

}  // namespace qh
