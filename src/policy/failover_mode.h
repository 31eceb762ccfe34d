#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qh {

// How the failover policy acts when a session reaches its limit.
enum class FailoverMode : uint8_t { Off, Suggest, Auto };

// "off", "suggest", "auto": in policy files and on output alike.
constexpr std::string_view failover_mode_name(FailoverMode mode) {
  switch (mode) {
    case FailoverMode::Off: return "off";
    case FailoverMode::Suggest: return "suggest";
    case FailoverMode::Auto: return "auto";
  }
  return "off";
}

// The exact lower-case text form; nothing for any other text.
constexpr std::optional<FailoverMode> failover_mode_from_name(std::string_view text) {
  for (FailoverMode m : {FailoverMode::Off, FailoverMode::Suggest, FailoverMode::Auto}) {
    if (failover_mode_name(m) == text) return m;
  }
  return std::nullopt;
}

}  // namespace qh
