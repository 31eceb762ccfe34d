#pragma once
// Reads a command line against a command tree.
//
// Rules every command shares: an option takes its value as the next word or
// attached with '='; a value beginning with '-' (other than a lone "-") is
// taken only when attached or after "--", which ends option parsing; giving
// an argument twice is refused unless it is repeatable; -h prints the short
// help and --help the long one; -V/--version exist where the command has a
// version (the root); every command with subcommands also has a `help`
// subcommand; a command that requires a subcommand and is given nothing
// prints its help as a usage error.

#include <string>
#include <string_view>
#include <vector>

#include "cli/arg_matches.h"
#include "cli/command_spec.h"

namespace qh {

struct ParseOutcome {
  enum class Kind : uint8_t {
    Matched,     // `matches` holds the parse result
    Help,        // `text` for standard output, status 0
    Version,     // `text` for standard output, status 0
    UsageError,  // `text` for standard error, status 2
  };
  Kind kind = Kind::Matched;
  ArgMatches matches;
  std::string text;

  int exit_status() const;
};

// `args` are the words after the program name, as raw bytes; `bin_name` is
// how usage lines name the program.
ParseOutcome parse_command_line(const CommandSpec& root, const std::vector<std::string>& args,
                                std::string_view bin_name);

// A usage error about the command at `path` (names below the root; a name
// the tree does not know ends the walk there): "error: ", the message, the
// command's usage line and the pointer to --help.
std::string format_usage_error(const CommandSpec& root, const std::vector<std::string>& path,
                               std::string_view message, std::string_view bin_name);

}  // namespace qh
