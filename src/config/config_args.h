#pragma once

#include <filesystem>
#include <optional>
#include <variant>

namespace qh {

// `quillhart config show`. Paths arrive exactly as typed; the config command
// resolves them.
struct ShowArgs {
  bool effective = false;  // every key, built-in defaults and reserved keys too
  bool json = false;
  std::optional<std::filesystem::path> project_dir{};  // checkout whose project config applies
};

// `quillhart config validate`.
struct ValidateArgs {
  std::optional<std::filesystem::path> file{};  // check only this file
  bool project = false;                       // check `file` under project rules
  std::optional<std::filesystem::path> project_dir{};
  bool json = false;
};

// `quillhart config <show|validate>`.
struct ConfigCommand {
  std::variant<ShowArgs, ValidateArgs> value;
};

}  // namespace qh
