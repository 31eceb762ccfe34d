#pragma once
// Git for work that a worker must be able to stop at any moment: the one
// git runner's fixed options, the unattended-agent environment, a 60-second
// limit and a stop flag checked every 20 ms.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "process_group/bounded.h"

namespace qh {

inline constexpr std::chrono::seconds kGitCancellableLimit{60};

// Runs git with `args` (at most seven) in `dir`, standard input empty, both
// outputs captured up to 2 MiB each. Errors: "Git is not installed";
// "Worktree preparation was cancelled or exceeded its time limit" when the
// flag was raised, the limit passed or an output overflowed; "Git could not
// prepare this run: " with the redacted standard error on any exit but 0.
Result<CapturedOutput> run_git_cancellable(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                           const std::atomic<bool>& stop);

}  // namespace qh
