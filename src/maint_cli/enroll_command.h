#pragma once
// `maint enroll`: a repository's maintenance policy and intake built from
// command-line options (and configuration defaults), checked, its GitHub id
// looked up with `gh`, and written into its enrollment directory; or, with
// --print-template, an example pair of documents to edit by hand.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/command_context.h"
#include "maintenance/enroll_args.h"

namespace qh {

// Limit of the `gh` query that looks up the repository id.
inline constexpr uint64_t kEnrollGhLimitSecs = 60;

Status enroll_command_run(const EnrollArgs& args, CommandContext& ctx);

// The repository's numeric GitHub id, as `gh api repos/<repo> --jq .id`
// prints it (an optional "+" allowed), with `gh` given `limit_secs`.
Result<uint64_t> enroll_github_repository_id(const std::string& repo, uint64_t limit_secs);

// The three lines of what to run next.
std::vector<std::string> enroll_next_steps(std::string_view repo, std::string_view label);

}  // namespace qh
