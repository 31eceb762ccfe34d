#pragma once
// Reading git's answers in a job's workspace.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qh {

// The path one line of `git status --porcelain` names: both paths of a rename
// or copy ("old -> new"), the new one last. Each is trimmed of white space
// and of double quotes at its ends (quoted names are not unescaped). A line
// shorter than four bytes, or whose first three bytes are not ASCII, fails
// with "broken git status".
Result<std::vector<std::string>> git_status_porcelain_paths(std::string_view line);

// The non-empty lines of git's output, in its order (a carriage return
// before the line feed dropped; a last line without one counts).
std::vector<std::string> git_output_lines(std::string_view text);

// The paths that differ between `base` and HEAD in the workspace (`git diff
// --name-only --no-renames base HEAD`: a rename is its old path deleted and
// its new one added, so each side is judged). The output must be UTF-8.
Result<std::vector<std::string>> git_diff_name_only(const std::filesystem::path& workspace, std::string_view base);

// The fingerprint of the regression test files: one SHA-256 over, for each
// path in the given order, its length in bytes (8 bytes, big-endian) and its
// contents. Names do not enter it. A file that cannot be read fails with
// "could not read regression artifact {path}".
Result<std::string> regression_artifact_digest(const std::filesystem::path& workspace,
                                               const std::vector<std::string>& paths);

}  // namespace qh
