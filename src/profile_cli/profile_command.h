#pragma once
// `quillhart profile ls|add|rm|run`: saved launch profiles of the project.

#include <iosfwd>
#include <string>

#include "base/result.h"
#include "core/command_context.h"
#include "profile_cli/launch_profiles.h"
#include "profile_cli/profile_args.h"

namespace qh {

// One `profile ls` line.
std::string profile_list_line(const LaunchProfile& profile);

Status profile_command_run(const ProfileCommand& command, CommandContext& ctx);

}  // namespace qh
