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
#include "config/config_args.h"
#include "config/config_loader.h"
#include "core/command_context.h"

namespace qh {

// The project lookup starts at the context's working directory; the data
// home and environment are the context's.
Status config_command_run(const ConfigCommand& command, CommandContext& ctx);
Status config_show_run(const ShowArgs& args, CommandContext& ctx);
Status config_validate_run(const ValidateArgs& args, CommandContext& ctx);

// One line of the `config show` table: each of the first four cells padded
// to its width in characters, joined by two blanks, trailing blanks removed.
std::string format_config_table_row(const size_t widths[4], const std::vector<std::string_view>& cells);
void print_config_table_row(std::ostream& out, const size_t widths[4], const std::vector<std::string_view>& cells);

// The value cell of `config show`: "(unset)", a number, true/false, a quoted
// text or a bracketed list of quoted texts.
std::string format_config_value(const ConfigValue& value);

}  // namespace qh
