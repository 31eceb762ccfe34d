/*
 * Maps each ControlErrorCode to its wire name and its advice through one table whose row index is
 * the code's number. A name maps back to a code by a linear search of the same table. Retry safety
 * is decided outside the table, for timeout and busy only.
 */
#include "core/control_error.h"

#include <array>

namespace qh {
namespace {

struct ControlErrorCodeRow {
  std::string_view name;
  std::string_view action;
};

// These advice texts are shared by several rows: unauthorized and denied both point at kAskOwner,
// and timeout and busy at kRetryLater.
constexpr std::string_view kAskOwner = "Ask the machine owner for the scope or grant this needs.";
constexpr std::string_view kUseAlternative = "Use the alternative the message names.";
constexpr std::string_view kRetryLater = "Retry after a short wait.";

// Indexed by the code's number.
constexpr std::array<ControlErrorCodeRow, 11> kControlErrorCodes = {{
    {"unauthorized", kAskOwner},
    {"version_mismatch", kUseAlternative},
    {"not_running", kUseAlternative},
    {"unsupported", kUseAlternative},
    {"invalid_params", "Fix the arguments; the tool's inputSchema lists them."},
    {"not_found", "Check the id; list_jobs shows this credential's jobs."},
    {"timeout", kRetryLater},
    {"denied", kAskOwner},
    {"internal", "Report the correlation_id to the machine owner."},
    {"busy", kRetryLater},
    {"conflict", "Read the job with get_job, then act on its state."},
}};

}  // namespace

std::string_view control_error_code_name(ControlErrorCode code) {
  // at() throws std::out_of_range for a number outside 0 to 10, such as one cast from an unchecked
  // byte, rather than reading past the table.
  return kControlErrorCodes.at(static_cast<size_t>(code)).name;
}

std::optional<ControlErrorCode> control_error_code_from_name(std::string_view name) {
  for (size_t i = 0; i < kControlErrorCodes.size(); ++i) {
    // The row's position is the code, so "busy" at index 9 comes back as ControlErrorCode::Busy;
    // the match is exact and case-sensitive.
    if (kControlErrorCodes[i].name == name) return static_cast<ControlErrorCode>(i);
  }
  return std::nullopt;
}

std::string_view control_error_recommended_action(ControlErrorCode code) {
  return kControlErrorCodes.at(static_cast<size_t>(code)).action;
}

bool control_error_retry_safe(ControlErrorCode code) {
  return code == ControlErrorCode::Timeout || code == ControlErrorCode::Busy;
}

}  // namespace qh
