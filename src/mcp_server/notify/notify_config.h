#pragma once
// The outbound webhook's configuration, `notify.json` in the data home: where
// events are posted, which environment variable holds the signing secret
// (the secret itself is never stored) and which event kinds to send.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qh {

struct NotifyConfig {
  std::string url;
  std::string secret_env;           // `secretEnv`
  std::vector<std::string> events;  // empty: every kind
  bool operator==(const NotifyConfig&) const = default;
};

// `notify.json` in the data home.
std::filesystem::path notify_config_path(const std::filesystem::path& data_home);

// Nothing when the file does not exist; its read error otherwise, or "notify.json
// is not valid" over the parse error when it is not a NotifyConfig (members
// in any order, unknown ones ignored, `events` optional).
Result<std::optional<NotifyConfig>> notify_config_load(const std::filesystem::path& data_home);

// Replaces the file atomically (private, pretty-printed, no final line feed).
Status notify_config_save(const std::filesystem::path& data_home, const NotifyConfig& config);

// The URL checks `mcp notify` makes before saving and the webhook makes again
// before sending: "the webhook URL must start with http:// or https://".
Status notify_url_check(std::string_view url);

}  // namespace qh
