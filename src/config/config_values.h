#pragma once
// Checks of single values, shared by the file and environment layers.
// Internal to the configuration module.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_types.h"

namespace qh::config_detail {

// A checked value, or the problem message that refuses it.
struct ValueCheck {
  std::optional<ConfigValue> value;
  std::string problem;
};

ValueCheck check_integer_bounds(const ConfigKeySpec& spec, int64_t value);
// The text checks of enumerations, paths and addresses.
ValueCheck parse_config_string_value(const ConfigKeySpec& spec, std::string text);
// One or two distinct names, each one of the allowed providers.
ValueCheck validate_provider_list(const ConfigKeySpec& spec, std::vector<std::string> names);
// A bool (or always-false bool) value.
ValueCheck check_bool(const ConfigKeySpec& spec, bool value);
// An environment override's text, already stripped of surrounding blanks.
ValueCheck parse_config_env_value(const ConfigKeySpec& spec, std::string_view text);

}  // namespace qh::config_detail
