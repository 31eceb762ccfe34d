#pragma once
// `quillhart remote helper`: the host side of remote control. One process
// serves one request: it reads the request line, checks it and the project
// folder, admits a change through the receipt store, carries the operation
// out on this user's session daemon (starting it when none runs) and writes
// one reply line.

#include <filesystem>

#include "base/result.h"
#include "core/command_context.h"
#include "daemon/protocol/daemon_paths.h"
#include "remote/remote_protocol.h"

namespace qh {

// A `read` returns output until its base64 text reaches this many bytes
// (the chunk that crosses the mark included).
inline constexpr size_t kRemoteReadPage = 262'144;

// Serves the request on `input_fd`, writing the reply to ctx.out. An error
// means no reply was written (no request, one that does not parse, a reply
// too long to send, a failed write).
Status remote_helper_run(int input_fd, CommandContext& ctx);

// Carries one operation out on the daemon of `paths` for the sessions of
// `project` (canonical), starting the daemon with `executable` when none
// answers; the operation's result. Never given requestStatus.
Result<nlohmann::json> remote_execute_operation(const DaemonPaths& paths, const std::filesystem::path& executable,
                                                const std::filesystem::path& project, const RemoteOperation& op);

}  // namespace qh
