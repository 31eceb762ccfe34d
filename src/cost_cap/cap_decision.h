#pragma once
// Whether a session's estimated spend has reached a dollar cap, and the
// sentence that says so.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cost_cap/cost_cap_config.h"

namespace qh {

// Which dollar cap paused a session.
enum class CapKind : uint8_t { SessionCap, DayCap };

// "session" or "today", as the stop message words them.
std::string_view cap_kind_word(CapKind kind);
// "SessionCap" or "DayCap".
std::string_view cap_kind_name(CapKind kind);

struct CapDecision {
  double session_spend_usd = 0;
  double day_spend_usd = 0;
  double cap_usd = 0;  // the cap that was reached
  CapKind kind = CapKind::SessionCap;
};

// The session cap is tested first, so it is the one reported when both are
// reached; reaching a cap exactly counts. Nothing when neither is reached.
std::optional<CapDecision> cost_cap_decide(double session_cost_usd, double day_total_usd, const CapConfig& caps);

// "Stopped at ${:.2} — {} cap is ${:.2}. Raise the cap to resume."
std::string format_cost_cap_stop_message(const CapDecision& decision);

// Told after an agent was paused over a cap: how to go on.
inline constexpr std::string_view kCostCapPauseHint =
    "The process is paused, not killed: resume it with `quillhart cost-cap resume <session>` (or `kill -CONT "
    "<pid>` if no pause record was saved), or raise the cap with `quillhart cost-cap set` and restart.";

// "{stop} {hint}" when the pause signal reached the process, else
// "{stop} (could not deliver the pause signal: {error})".
std::string cost_cap_pause_notice(std::string_view stop_message, const std::optional<std::string>& delivery_error);

// Dollars with two decimals, ties rounded to even as the C library does.
std::string format_usd_2(double usd);

}  // namespace qh
