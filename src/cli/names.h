#pragma once
// Fixed names through which commands print the program's small enumerations:
// display names that users read and debug names for diagnostic messages.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/agent_kind.h"
#include "steering/delivery_state.h"
#include "policy/failover_mode.h"

namespace qh {

// "off", "suggest", "auto".
std::string_view display_failover_mode(FailoverMode mode);
// `Queued`, `Sending`, `Sent`, `Failed`, `Uncertain`.
std::string_view debug_delivery_state(DeliveryState state);

}  // namespace qh
