#pragma once
// The `config` command: `config show` prints the settings in force with
// their sources, `config validate` checks files and environment overrides.
// It never writes a file.

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config_command.h"
#include "config/config_loader.h"

namespace qh {

// Where the command reads from and writes to; the process's own by default.
struct ConfigCommandContext {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::filesystem::path data_home;
  bool data_home_from_env = false;  // QUILLHART_HOME is set (to anything)
  std::filesystem::path start_dir;  // for the project lookup
  EnvLookup env;
};

// Standard output and error, the data home, the current directory (or ".")
// and the process environment.
ConfigCommandContext config_command_context_from_process();

Status config_command_run(const ConfigCommand& command);
Status config_command_run(const ConfigCommand& command, const ConfigCommandContext& ctx);
Status config_show_run(const ShowArgs& args, const ConfigCommandContext& ctx);
Status config_validate_run(const ValidateArgs& args, const ConfigCommandContext& ctx);

// One line of the `config show` table: each of the first four cells padded
// to its width in characters, joined by two blanks, trailing blanks removed.
std::string format_config_table_row(const size_t widths[4], const std::vector<std::string_view>& cells);
void print_config_table_row(std::ostream& out, const size_t widths[4], const std::vector<std::string_view>& cells);

// The value cell of `config show`: "(unset)", a number, true/false, a quoted
// text or a bracketed list of quoted texts.
std::string format_config_value(const ConfigValue& value);

}  // namespace qh
