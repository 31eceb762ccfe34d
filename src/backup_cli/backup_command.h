#pragma once
// `quillhart backup create|verify|restore`.

#include "backup/backup_args.h"
#include "base/result.h"
#include "core/command_context.h"

namespace qh {

Status backup_command_run(const BackupCommand& command, CommandContext& ctx);

}  // namespace qh
