#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qh {

// Where a queued steering message stands.
enum class DeliveryState : uint8_t { Queued, Sending, Sent, Failed, Uncertain };

// "queued", "sending", "sent", "failed", "uncertain": the stored form.
constexpr std::string_view delivery_state_name(DeliveryState state) {
  switch (state) {
    case DeliveryState::Queued: return "queued";
    case DeliveryState::Sending: return "sending";
    case DeliveryState::Sent: return "sent";
    case DeliveryState::Failed: return "failed";
    case DeliveryState::Uncertain: return "uncertain";
  }
  return "queued";
}

// "Queued" ... "Uncertain": what people read.
constexpr std::string_view delivery_state_title(DeliveryState state) {
  switch (state) {
    case DeliveryState::Queued: return "Queued";
    case DeliveryState::Sending: return "Sending";
    case DeliveryState::Sent: return "Sent";
    case DeliveryState::Failed: return "Failed";
    case DeliveryState::Uncertain: return "Uncertain";
  }
  return "Queued";
}

// The stored form exactly; nothing for any other text.
constexpr std::optional<DeliveryState> delivery_state_from_name(std::string_view text) {
  for (DeliveryState s : {DeliveryState::Queued, DeliveryState::Sending, DeliveryState::Sent, DeliveryState::Failed,
                          DeliveryState::Uncertain}) {
    if (delivery_state_name(s) == text) return s;
  }
  return std::nullopt;
}

}  // namespace qh
