/*
 * Declares the entry points of the run, handoff, switch and continue commands. Each takes its
 * decoded arguments and the shared command context, and reports failure only through the Status it
 * returns.
 */
#pragma once
// The live-session commands: `run`, `handoff`, `switch` and `continue`.

#include "base/result.h"
#include "core/command_context.h"
#include "supervisor/agent_run_args.h"
#include "supervisor/continue_args.h"
#include "supervisor/handoff_args.h"
#include "supervisor/switch_args.h"

namespace qh {

Status run_command_run(const AgentRunArgs& args, CommandContext& ctx);
Status handoff_command_run(const HandoffArgs& args, CommandContext& ctx);
Status switch_command_run(const SwitchArgs& args, CommandContext& ctx);
Status continue_command_run(const ContinueArgs& args, CommandContext& ctx);

}  // namespace qh
