#pragma once
// The decoded `config` command line: which subcommand and its arguments.
// Kept free of heavy includes so the command tree can carry it cheaply.

#include <filesystem>
#include <optional>
#include <variant>

namespace qh {

struct ShowArgs {
  bool effective = false;  // list every key, not only those set somewhere
  bool json = false;
  std::optional<std::filesystem::path> project_dir;
};

struct ValidateArgs {
  std::optional<std::filesystem::path> file;  // check only this file
  bool project = false;                       // check `file` under project rules
  std::optional<std::filesystem::path> project_dir;
  bool json = false;
};

// One alternative per subcommand, in the order show, validate.
struct ConfigCommand {
  std::variant<ShowArgs, ValidateArgs> subcommand;
};

}  // namespace qh
