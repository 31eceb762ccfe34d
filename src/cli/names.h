#pragma once
// Fixed names through which commands print the program's small enumerations:
// display names that users read and debug names for diagnostic messages.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/agent_kind.h"
#include "maintenance/deny_reason.h"
#include "maintenance/job_state.h"
#include "supervisor/delivery_state.h"
#include "supervisor/failover_mode.h"

namespace qh {

// "off", "suggest", "auto".
std::string_view display_failover_mode(FailoverMode mode);
// `Queued`, `Sending`, `Sent`, `Failed`, `Uncertain`.
std::string_view debug_delivery_state(DeliveryState state);
// `Queued` ... `Blocked`, in the order of the job states.
std::string_view job_state_debug(JobState state);
// `MissingActor` ... `PermissionError`.
std::string_view deny_reason_debug(DenyReason reason);

}  // namespace qh
