#pragma once
// Reading git's answers in a job's workspace.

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

}  // namespace qh
