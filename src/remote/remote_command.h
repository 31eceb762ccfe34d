#pragma once
// `quillhart remote`: saved SSH project connections, and the sessions of
// another machine's daemon driven through one `ssh` call per operation.

#include "base/result.h"
#include "core/command_context.h"
#include "remote/remote_args.h"

namespace qh {

// `send` types standard input, and `helper` serves the request on it.
Status remote_command_run(const RemoteCommand& command, CommandContext& ctx);
// The same with the input on `input_fd`.
Status remote_command_run_with_input(const RemoteCommand& command, CommandContext& ctx, int input_fd);

}  // namespace qh
