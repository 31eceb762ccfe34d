#include "cli/names.h"

#include <array>

namespace qh {

namespace {

template <typename E, size_t N>
std::string_view name_in(const std::array<std::string_view, N>& table, E value) {
  return table[static_cast<size_t>(value)];
}

constexpr std::array<std::string_view, 18> kJobStates = {
    "Queued",     "Admitted",      "Claimed",          "Preparing",  "Reproducing", "Running",
    "WaitingForProvider", "LimitDetected", "HandingOff", "Resumed",    "Checking",    "EvidenceGenerating",
    "OpeningPr",  "Completed",     "Failed",           "Cancelled",  "TimedOut",    "Blocked",
};
constexpr std::array<std::string_view, 7> kDenyReasons = {
    "MissingActor",      "MissingLabel",        "IssueChanged",    "PermissionDenied",
    "PermissionMissing", "PermissionUncertain", "PermissionError",
};

}  // namespace

std::string_view display_failover_mode(FailoverMode mode) { return failover_mode_name(mode); }
std::string_view debug_delivery_state(DeliveryState state) { return delivery_state_title(state); }
std::string_view job_state_debug(JobState state) { return name_in(kJobStates, state); }
std::string_view deny_reason_debug(DenyReason reason) { return name_in(kDenyReasons, reason); }

}  // namespace qh
