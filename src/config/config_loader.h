#pragma once
// Layered configuration: built-in defaults, the user file, the project file,
// then environment overrides. Strict: any problem anywhere means no
// configuration, and every problem is reported with its location.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "config/config_types.h"
#include "core/env.h"

namespace qh {

// Largest configuration file accepted, in bytes.
inline constexpr size_t kConfigFileMaxBytes = 65536;

// `config.toml` in the data home.
std::filesystem::path user_config_path(const std::filesystem::path& data_home);

// The project file of the checkout holding `start_dir`, if any.
std::optional<std::filesystem::path> find_project_config(const std::filesystem::path& data_home,
                                                         const std::filesystem::path& start_dir);
// The project file of `project_dir` when given (an error when it is not an
// existing directory, as existing_directory words it, or lies inside the
// data home), else as find_project_config.
Result<std::optional<std::filesystem::path>> resolve_project_config(
    const std::filesystem::path& data_home, const std::optional<std::filesystem::path>& project_dir,
    const std::filesystem::path& start_dir);

// Reading one file: its text, nothing when it does not exist, or the one
// problem (located at the path) that stops it being read.
struct ConfigFileMissing {};
using ConfigFileRead = std::variant<std::string, ConfigFileMissing, ConfigProblem>;
ConfigFileRead read_config_file(const std::filesystem::path& path);

// One value a file sets.
struct ConfigFileValue {
  const ConfigKeySpec* spec = nullptr;
  ConfigValue value;
  uint64_t line = 0;
};
// A file's values (when it has no problem) or its problems.
struct ParsedConfigFile {
  std::vector<ConfigFileValue> values;
  std::vector<ConfigProblem> problems;
};
ParsedConfigFile parse_config_text(const std::filesystem::path& path, std::string_view text, bool project);

// The effective configuration, or every problem found (user file, then
// project file, then environment).
using ConfigLoad = std::variant<EffectiveConfig, std::vector<ConfigProblem>>;
ConfigLoad load_config(const std::filesystem::path& data_home,
                       const std::optional<std::filesystem::path>& project_config, const EnvLookup& env);

ConfigValue clone_config_default_value(const ConfigKeySpec& spec);
ProviderSettings provider_settings_from_config(const std::vector<ConfigEntry>& entries);

// What commands that read settings do: the data home, the project file of
// the starting directory, the environment. Problems become one error that
// ends with the pointer to `quillhart config validate`.
Result<EffectiveConfig> load_config_for_command(const std::filesystem::path& data_home,
                                                const std::filesystem::path& start_dir, const EnvLookup& env);

}  // namespace qh
