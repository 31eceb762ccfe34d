#pragma once
// `quillhart steer send|deliver|ls|cancel|edit|reorder`: follow-up messages
// for an agent in a daemon session, queued in the workspace and typed into
// the session as a bracketed paste when the user says it is ready.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/command_context.h"
#include "daemon/protocol/daemon_client.h"
#include "steering/steer_args.h"

namespace qh {

// The scoped identity of the native conversation a daemon session runs, in
// this workspace: "Session belongs to another workspace" when its directory
// is another; "Native conversation identity is not available yet; send its
// first prompt before queueing follow-ups" before the agent's own session is
// known exactly.
Result<std::string> steer_session_identity(DaemonClient& client, const std::filesystem::path& workspace,
                                           std::string_view session_id);

// The bytes a delivery writes: ESC[200~, the text, ESC[201~, CR.
std::string steering_paste_bytes(std::string_view text);

Status steer_command_run(const SteerCommand& command, CommandContext& ctx);

}  // namespace qh
