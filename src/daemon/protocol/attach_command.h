#pragma once
// `quillhart attach <session> [--from <seq>] [--dump]`: the user's terminal
// on a daemon session. It replays what the user missed, streams the session
// live, forwards keys (Ctrl+] detaches) and the terminal's size, and attaches
// again from the last byte shown when the connection drops. With --dump it
// prints the retained output and exits.

#include <chrono>

#include "base/result.h"
#include "core/command_context.h"
#include "daemon/protocol/attach_args.h"

namespace qh {

// The key that detaches: Ctrl+].
inline constexpr char kAttachDetachByte = 0x1D;
// The pause between two attempts to attach.
inline constexpr std::chrono::milliseconds kAttachRetryPause{150};
// Attempts in a row without progress before the command gives up.
inline constexpr int kAttachMaxRetries = 20;

Status attach_command_run(const AttachArgs& args, CommandContext& ctx);

}  // namespace qh
