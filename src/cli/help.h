#pragma once
// Help and usage text of a command in the tree. Hidden commands and
// arguments never appear; arguments made global above a command are shown
// with its own.

#include <string>
#include <string_view>
#include <vector>

#include "cli/command_spec.h"

namespace qh {

// The commands from the root down `path`; the walk stops at the first name
// the tree does not know.
std::vector<const CommandSpec*> command_chain(const CommandSpec& root,
                                              const std::vector<std::string>& path);

// "Usage: " line content without the prefix: "quillhart policy <COMMAND>".
std::string render_usage(const std::vector<const CommandSpec*>& chain, std::string_view bin_name);

// Which help page: `-h` asks for the short one, `--help` and `help` for the long.
enum class HelpForm { Short, Long };

// The whole help page. The long form uses the long about where one exists.
std::string render_help(const std::vector<const CommandSpec*>& chain, std::string_view bin_name, HelpForm form);

}  // namespace qh
