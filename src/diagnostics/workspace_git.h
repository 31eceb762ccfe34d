#pragma once
// The two git questions the diagnostics ask of a workspace, each a 5-second
// read-only git run; a git that is missing, fails or runs out of time gives
// the negative answer.

#include <filesystem>
#include <optional>
#include <string>

namespace qh {

// Whether git ignores `.quillhart/handoff.md` in `dir`.
bool quillhart_dir_gitignored(const std::filesystem::path& dir);

// The checkout's current branch as `rev-parse --abbrev-ref HEAD` names it
// ("HEAD" when detached); nothing outside a checkout.
std::optional<std::string> git_current_branch(const std::filesystem::path& dir);

}  // namespace qh
