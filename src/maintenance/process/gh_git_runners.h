#pragma once
// How a maintenance run talks to GitHub (through `gh`) and to a workspace's
// remote (through `git`): the quiet environment with the GitHub tokens kept
// and the program's own secrets removed, fixed time limits, the same error
// texts everywhere, and output that was cut refused rather than used.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "maintenance/process/process_runner.h"
#include "maintenance/process/stop_signal.h"
#include "process_group/child_command.h"

namespace qh {

inline constexpr uint64_t kGhQueryLimitSecs = 60;

// A prepared `gh` in `dir`: the quiet git/gh environment, GIT_TERMINAL_PROMPT
// 0, the program's own secrets removed and the GitHub tokens kept.
ChildCommand gh_command_in_dir(const std::filesystem::path& dir);

// `gh <args>` within 60 s. Errors: "could not run gh" around a start
// failure, time-out or stop (a stop keeps its Stopped payload); "gh {args}
// failed: {standard error}" (its lines as escape_control_chars_by_line shows
// them, as in every error below); "gh {args} printed more than 4 MiB".
Result<ChildRunResult> run_gh_checked(const std::vector<std::string>& args, const StopToken& stop);
// Standard output read as one JSON value.
Result<nlohmann::json> gh_json(const std::vector<std::string>& args);
// Standard output as UTF-8 text, trimmed.
Result<std::string> gh_text(const std::vector<std::string>& args);

// `git <args>` in `dir` through the one git runner (hooks and the
// file-system monitor off) with the environment of gh_command_in_dir, within
// `limit_secs`. Errors: "could not run git" around a start failure, time-out
// or stop; "git {args} failed: {standard error}"; "git {args} printed more
// than 4 MiB"; output that is not UTF-8. Returns standard output untrimmed.
// The same run as run_git_checked, its exit status a result: a start
// failure, time-out or stop is "could not run git" (a stop keeps its Stopped
// payload); output over 4 MiB is refused.
Result<ChildRunResult> run_git_tool(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                    uint64_t limit_secs, const StopToken& stop);
Result<std::string> run_git_checked(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                    uint64_t limit_secs, const StopToken& stop);

}  // namespace qh
