/*
 * Decides whether a session's spend or the day's total has reached its cap, and words the
 * resulting stop message and pause notice, with amounts formatted to two decimals.
 */
#include "cost_cap/cap_decision.h"

#include <cstdio>

#include <fmt/format.h>

namespace qh {

std::string_view cap_kind_word(CapKind kind) { return kind == CapKind::SessionCap ? "session" : "today"; }

std::string_view cap_kind_name(CapKind kind) { return kind == CapKind::SessionCap ? "SessionCap" : "DayCap"; }

std::optional<CapDecision> cost_cap_decide(double session_cost_usd, double day_total_usd, const CapConfig& caps) {
  // The <= test makes an exact hit count: a session at 5.00 with a 5.00 cap is stopped.
  if (caps.session_cap_usd <= session_cost_usd) {
    return CapDecision{session_cost_usd, day_total_usd, caps.session_cap_usd, CapKind::SessionCap};
  }
  if (caps.day_cap_usd <= day_total_usd) {
    return CapDecision{session_cost_usd, day_total_usd, caps.day_cap_usd, CapKind::DayCap};
  }
  return std::nullopt;
}

std::string format_usd_2(double usd) {
  // Large amounts run to hundreds of digits; size the text first.
  const int n = std::snprintf(nullptr, 0, "%.2f", usd);
  if (n <= 0) return "0.00";
  std::string out(static_cast<size_t>(n), '\0');
  // The extra byte lets snprintf write its terminator into the string's own NUL slot, so out keeps
  // exactly n characters.
  std::snprintf(out.data(), out.size() + 1, "%.2f", usd);
  return out;
}

std::string format_cost_cap_stop_message(const CapDecision& d) {
  // The amount shown is the spend measured against whichever cap was reached.
  const double spend = d.kind == CapKind::SessionCap ? d.session_spend_usd : d.day_spend_usd;
  return "Stopped at $" + format_usd_2(spend) + " \xE2\x80\x94 " + std::string(cap_kind_word(d.kind)) + " cap is $" +
         format_usd_2(d.cap_usd) + ". Raise the cap to resume.";
}

std::string cost_cap_pause_notice(std::string_view stop_message, const std::optional<std::string>& delivery_error) {
  // The resume hint is left out when the pause signal could not be delivered.
  if (delivery_error) return fmt::format("{} (could not deliver the pause signal: {})", stop_message, *delivery_error);
  return fmt::format("{} {}", stop_message, kCostCapPauseHint);
}

}  // namespace qh
