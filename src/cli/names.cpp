/*
 * Gives the printed names of failover modes and delivery states by forwarding to
 * `failover_mode_name` and `delivery_state_title`.
 */
#include "cli/names.h"

#include <array>

namespace qh {

namespace {

template <typename E, size_t N>
std::string_view name_in(const std::array<std::string_view, N>& table, E value) {
  return table[static_cast<size_t>(value)];
}

}  // namespace

std::string_view display_failover_mode(FailoverMode mode) { return failover_mode_name(mode); }
std::string_view debug_delivery_state(DeliveryState state) { return delivery_state_title(state); }

}  // namespace qh
