#pragma once
// A launch worked out in full (command line, environment, binding), as a
// client that prepares its own launches sends it with `createPrepared`, with
// its JSON form and the rules the daemon holds it to before starting it.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "daemon/protocol/provider_binding.h"
#include "daemon/protocol/session_types.h"

namespace qh {

class JsonWriter;

struct PreparedSessionLaunch {
  std::vector<std::string> argv;  // empty when default_prog
  bool default_prog = false;      // run the pseudo-terminal layer's default shell
  std::vector<std::pair<std::string, std::string>> env;
  bool resumed = false;
  std::optional<ProviderSessionBindingSnapshot> provider;
  std::optional<std::string> initial_prompt;

  bool operator==(const PreparedSessionLaunch&) const = default;
};

inline constexpr size_t kLaunchMaxArgs = 4'096;
inline constexpr size_t kLaunchMaxEnv = 256;
// The launch's JSON text must be shorter than this.
inline constexpr size_t kLaunchMaxJsonBytes = 524'288;

// Beginning with "/", without a NUL byte, and an existing directory (links
// followed): the only working directories the daemon starts sessions in.
bool existing_absolute_directory(const std::filesystem::path& cwd);

void prepared_launch_write_json(JsonWriter& out, const PreparedSessionLaunch& launch);
// The launch as compact JSON text, or the writer's error.
Result<std::string> prepared_launch_to_json(const PreparedSessionLaunch& launch);
Result<PreparedSessionLaunch> deserialize_prepared_launch(const nlohmann::json& value);

// The checks of a `createPrepared` request, in their order; the first that
// fails refuses it with its message. Gives the launch's provider as
// validated (its token canonical).
Result<std::optional<ProviderSessionBindingSnapshot>> validate_prepared_launch(const SessionSpec& spec,
                                                                               const PreparedSessionLaunch& launch);

}  // namespace qh
