#pragma once

#include <filesystem>

#include "base/result.h"
#include "cli/commands.h"

namespace qh {

// Hands a decoded command to the handler of the subsystem that owns it, with
// the canonical current directory where the handler takes one.
Status dispatch_command(Commands command, const std::filesystem::path& cwd);

}  // namespace qh
