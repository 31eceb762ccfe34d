#pragma once

#include <string_view>

#include "cli/command_spec.h"

namespace qh {

// The root command's name: the first word of `--version` and of help.
inline constexpr std::string_view kCliProgramName = "quillhart";

// The complete command tree, built afresh.
CommandSpec build_cli_command();
// The tree this process parses with, built on first use.
const CommandSpec& cli_command_tree();

}  // namespace qh
