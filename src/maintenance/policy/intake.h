#pragma once
// The intake of an enrolled repository (the regression tests its jobs run
// and the acceptance criteria every job prompt carries) and the bounded-text
// rule it shares with contract validation.

#include <cstddef>
#include <string_view>
#include <vector>

#include "maintenance/policy/policy_types.h"
#include "base/result.h"

namespace qh {

// 1–16 distinct regression test paths, each a repository path inside the
// allowed paths; 1–16 acceptance criteria of at most 1024 bytes each.
Status maintenance_intake_validate(const std::vector<AllowedPath>& allowed_paths,
                                   const std::vector<std::string>& regression_test_paths,
                                   const std::vector<std::string>& acceptance_criteria);

// Passes when something is left once Unicode white space is trimmed from
// both ends, the text is at most `max_bytes`, and it holds no control
// character (tab, line feed and carriage return allowed with
// `line_breaks`); else "{label} is missing, oversized or contains control
// characters".
Status bounded_text_validate(std::string_view text, size_t max_bytes, bool line_breaks, std::string_view label);

}  // namespace qh
