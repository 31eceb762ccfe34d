#pragma once
// The dollar caps of one agent session and of one workspace's day.

#include <filesystem>
#include <optional>
#include <string>

namespace qh {

inline constexpr double kDefaultSessionCapUsd = 15.0;
inline constexpr double kDefaultDayCapUsd = 40.0;

struct CapConfig {
  double session_cap_usd = kDefaultSessionCapUsd;
  double day_cap_usd = kDefaultDayCapUsd;
};

// `cost_cap.json` in the data home.
std::filesystem::path cost_cap_config_path(const std::filesystem::path& data_home);

// The caps in force, and why the file was not used when it exists but
// cannot be.
struct CapConfigLoad {
  CapConfig caps;
  // "ignoring {path}, using the default caps: {reason}" when the file
  // exists but is unreadable, not JSON, not an object or lacks either key;
  // nothing when it was read or is missing.
  std::optional<std::string> warning;
};

// The stored caps; both defaults when the file is missing or cannot be used.
// Never fails.
CapConfigLoad cost_cap_config_load(const std::filesystem::path& path);

}  // namespace qh
