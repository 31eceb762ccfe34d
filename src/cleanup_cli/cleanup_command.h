#pragma once
// `quillhart cleanup`: the plan of old maintenance work to remove, and with
// `--yes` its removal, each item checked again just before it goes.

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "cleanup/cleanup_args.h"
#include "core/command_context.h"

namespace qh {

Status cleanup_command_run(const CleanupArgs& args, CommandContext& ctx);

// `--older-than`: "30d", "12h", "2w", or a bare number of days, in
// milliseconds.
Result<int64_t> cleanup_parse_age(std::string_view text);

}  // namespace qh
