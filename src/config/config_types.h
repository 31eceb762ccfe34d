#pragma once
// The loaded configuration: values, where each came from, and the located
// problems that stop a load.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/config_registry.h"

namespace qh {

// Unset, integer, bool, text, or list of texts.
using ConfigValue = std::variant<std::monostate, int64_t, bool, std::string, std::vector<std::string>>;

struct ConfigSourceDefault {
  bool operator==(const ConfigSourceDefault&) const = default;
};
struct ConfigSourceFile {
  std::filesystem::path path;
  uint64_t line = 0;  // 1-based line of the key
  bool project = false;
  bool operator==(const ConfigSourceFile&) const = default;
};
struct ConfigSourceEnv {
  std::string name;
  bool operator==(const ConfigSourceEnv&) const = default;
};
using ConfigSource = std::variant<ConfigSourceDefault, ConfigSourceFile, ConfigSourceEnv>;

struct ConfigEntry {
  ConfigSource source;
  ConfigValue value;
  const ConfigKeySpec* spec = nullptr;
};

struct EffectiveConfig {
  std::filesystem::path user_config_path;  // whether or not the file exists
  std::vector<ConfigEntry> entries;        // one per registry key, registry order
  std::optional<std::filesystem::path> project_config_path;
};

struct ConfigProblem {
  std::string location;
  std::string message;
  bool operator==(const ConfigProblem&) const = default;
};

// The settings that `maint enroll` and `cleanup` read.
struct ProviderSettings {
  std::vector<std::string> provider_priority;
  uint32_t provider_timeout_secs = 0;
  uint32_t job_timeout_secs = 0;
  uint8_t max_handoffs = 0;
  uint32_t retention_older_than_days = 0;
  uint32_t retention_keep = 0;
  bool include_evidence = false;
};

// "default", "user <path>:<line>", "project <path>:<line>" or "env <NAME>".
std::string display_config_source(const ConfigSource& source);
// "<location>: <message>" for text output. Both may quote a file that came
// with a cloned repository, so control characters are shown escaped.
std::string render_config_problem(const ConfigProblem& problem);
// One rendered problem per line, joined by newlines (none after the last).
std::string render_config_problems(const std::vector<ConfigProblem>& problems);

}  // namespace qh
