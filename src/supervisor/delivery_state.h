#pragma once

#include <cstdint>

namespace qh {

// Where a queued steering message stands.
enum class DeliveryState : uint8_t { Queued, Sending, Sent, Failed, Uncertain };

}  // namespace qh
