#pragma once
// `quillhart daemon start|stop|status|ls|new|kill|forget|run`: the session
// daemon from the command line.

#include <string>

#include "base/result.h"
#include "core/command_context.h"
#include "daemon/server/daemon_args.h"
#include "daemon/protocol/session_types.h"

namespace qh {

Status daemon_command_run(const DaemonCommand& command, CommandContext& ctx);

// One `daemon ls` line, without its line end: short id, target, state,
// output bytes and directory in their columns.
std::string daemon_ls_line(const SessionInfo& info);

}  // namespace qh
