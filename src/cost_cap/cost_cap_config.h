#pragma once
// The dollar caps of one agent session and of one workspace's day.

#include <filesystem>

namespace qh {

inline constexpr double kDefaultSessionCapUsd = 15.0;
inline constexpr double kDefaultDayCapUsd = 40.0;

struct CapConfig {
  double session_cap_usd = kDefaultSessionCapUsd;
  double day_cap_usd = kDefaultDayCapUsd;
};

// `cost_cap.json` in the data home.
std::filesystem::path cost_cap_config_path();

// The stored caps; both defaults when the file is missing, unreadable, not
// JSON, not an object or lacks either key. Never fails.
CapConfig cost_cap_config_load(const std::filesystem::path& path);

}  // namespace qh
