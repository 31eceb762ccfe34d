/*
 * Checks the texts of an intake. bounded_text_validate is the single-text rule, also used for
 * contract titles and bodies. maintenance_intake_validate checks the regression test paths against
 * the given allowed paths and then applies the text rule to each acceptance criterion. Both return
 * the first failure they meet.
 */
#include "maintenance/policy/intake.h"

#include <fmt/format.h>

#include <string>
#include <unordered_set>

#include "maintenance/policy/policy_rules.h"
#include "core/text.h"

namespace qh {

// max_bytes counts bytes, not characters. Without line_breaks no control code is allowed, so a
// title containing a line feed fails, while a criterion, checked with line_breaks, may span lines.
Status bounded_text_validate(std::string_view text, size_t max_bytes, bool line_breaks, std::string_view label) {
  const bool ok = text.size() <= max_bytes && is_valid_utf8(text) && !trim(text).empty() &&
                  !has_control_code(text, line_breaks ? "\t\n\r" : "");
  if (ok) return ok_status();
  return AppError(fmt::format("{} is missing, oversized or contains control characters", label));
}

Status maintenance_intake_validate(const std::vector<AllowedPath>& allowed_paths,
                                   const std::vector<std::string>& regression_test_paths,
                                   const std::vector<std::string>& acceptance_criteria) {
  if (regression_test_paths.empty() || regression_test_paths.size() > 16) {
    return AppError("Declare 1–16 exact regression test paths");
  }
  // Views into the caller's strings, so the vector must outlive this loop.
  std::unordered_set<std::string_view> seen;
  for (const auto& path : regression_test_paths) {
    QH_TRY_STATUS(repository_path_validate(path));
    if (!seen.insert(path).second) return AppError("Duplicate regression test path");
    if (!allowed_paths_cover(allowed_paths, path)) {
      return AppError("Regression test path is outside the allowed changes");
    }
  }
  if (acceptance_criteria.empty() || acceptance_criteria.size() > 16) {
    return AppError("Declare 1–16 acceptance criteria");
  }
  for (const auto& criterion : acceptance_criteria) {
    // Each criterion may hold line breaks and up to 1024 bytes.
    QH_TRY_STATUS(bounded_text_validate(criterion, 1024, true, "Acceptance criterion"));
  }
  return ok_status();
}

}  // namespace qh
