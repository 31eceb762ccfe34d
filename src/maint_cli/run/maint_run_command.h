#pragma once
// `quillhart maint run`: the labelled issues of an enrolled repository (or
// one issue, or one job) run as maintenance jobs, each reported, the command
// failing unless every one ended with a draft pull request.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/command_context.h"
#include "maint_cli/run/maint_run.h"
#include "maintenance/maint_args.h"

namespace qh {

// Limit of the `git status` that checks a --checkout.
inline constexpr uint64_t kCheckoutStatusLimitSecs = 120;

Status maint_run_command(const RunArgs& args, CommandContext& ctx);

// The canonical --checkout: one issue, an existing clean git working tree,
// inside the maintenance work directory unless the user allows their own.
// Changes under .quillhart/ do not count; git runs within the limit.
Result<std::filesystem::path> maint_run_checked_checkout(const RunArgs& args, const std::filesystem::path& data_home,
                                                         uint64_t status_limit_secs = kCheckoutStatusLimitSecs);

// The lines of one outcome, as printed without --json.
std::string maint_run_outcome_text(const MaintRunOutcome& outcome);
// The --json document of the outcomes.
Status maint_run_print_json(std::ostream& out, const std::vector<MaintRunOutcome>& outcomes);

}  // namespace qh
