/*
 * Implements the run, handoff, switch and continue commands. Each one first settles where the work
 * comes from: a named agent, or the newest session any installed agent has in the working
 * directory. Handoff only writes a handoff copy and prints its path. The other three build a
 * LaunchPlan, print the legacy-mode notice on the error stream and hand the plan to the supervised
 * run loop. The notice is printed before the terminal check in supervise, so it still appears when
 * that check fails. Continue also records a receipt around the run when the agent changes, and
 * closes it with the run's outcome.
 */
#include "supervisor/supervisor_command.h"

#include <fmt/format.h>

#include <ostream>

#include "adapters/latest_session.h"
#include "core/clock.h"
#include "core/text.h"
#include "handoff/handoff_files.h"
#include "daemon/sessions/agent_argv.h"
#include "supervisor/continuation.h"
#include "supervisor/run_loop.h"
#include "supervisor/switch_plan.h"

namespace qh {

namespace {

void announce_legacy_mode(CommandContext& ctx, AgentKind agent) {
  ctx.err << fmt::format("quillhart: {} is active in legacy PTY mode; use the desktop app for reliable switching\n",
                         agent_kind_name(agent))
          << std::flush;
}

// This fails before anything is launched unless both standard input and standard output are
// terminals. The working directory also serves as the usage workspace, and every command here
// allows switching agents in the session.
Status supervise(const LaunchPlan& plan, CommandContext& ctx) {
  QH_TRY_STATUS(require_interactive_terminal());
  return run_supervised(plan, ctx.data_home, ctx.cwd, InSessionSwitch::Allowed);
}

// With a named agent, the plan resumes that agent's newest native session in the workspace, or
// starts it interactively with no prompt when it has none; an agent that is not installed fails.
// Without one, the plan resumes the newest session of any installed agent, chosen by
// resolve_handoff_source, whose error is passed on when no agent has a session.
Result<LaunchPlan> run_plan(const AgentRunArgs& args, const std::filesystem::path& data_home,
                            const std::filesystem::path& workspace) {
  LaunchPlan plan;
  plan.cwd = workspace;
  if (args.agent) {
    auto install = locate_agent_install(data_home, *args.agent);
    if (!install) return AppError(fmt::format("{} is not installed", agent_kind_name(*args.agent)));
    const auto session = find_latest_native_session(*args.agent, *install, workspace);
    plan.argv = session ? adapter_resume_argv(*args.agent, *install, session->id, std::nullopt)
                        : agent_interactive_argv(*args.agent, *install, std::nullopt);
    plan.agent = *args.agent;
    // The install is kept in the plan, so the run loop uses it as is instead of locating the agent
    // again.
    plan.install = std::move(*install);
    return plan;
  }
  QH_TRY_ASSIGN(source, resolve_handoff_source(data_home, std::nullopt, workspace));
  plan.argv = adapter_resume_argv(source.agent, source.install, source.session.id, std::nullopt);
  plan.agent = source.agent;
  plan.install = std::move(source.install);
  return plan;
}

}  // namespace

Status run_command_run(const AgentRunArgs& args, CommandContext& ctx) {
  QH_TRY_ASSIGN(plan, run_plan(args, ctx.data_home, ctx.cwd));
  announce_legacy_mode(ctx, plan.agent);
  return supervise(plan, ctx);
}

// No agent is started. Standard output gets the copy's display path with control characters
// escaped, and progress from write_handoff goes to the error stream.
Status handoff_command_run(const HandoffArgs& args, CommandContext& ctx) {
  QH_TRY_ASSIGN(source, resolve_handoff_source(ctx.data_home, args.from, ctx.cwd));
  QH_TRY_ASSIGN(copy, write_handoff(source, args.note, args.include_transcript, ctx.err));
  ctx.out << escape_control_chars(display_path(copy)) << "\n";
  return ok_status();
}

// The source is either args.from or the newest session found. prepare_switch decides whether to
// resume that same agent or to write a fresh handoff for a different target.
Status switch_command_run(const SwitchArgs& args, CommandContext& ctx) {
  QH_TRY_ASSIGN(source, resolve_handoff_source(ctx.data_home, args.from, ctx.cwd));
  QH_TRY_ASSIGN(plan, prepare_switch(ctx.data_home, source.agent, args.target, ctx.cwd, args.note,
                                     args.include_transcript, ctx.err));
  announce_legacy_mode(ctx, args.target);
  return supervise(plan, ctx);
}

Status continue_command_run(const ContinueArgs& args, CommandContext& ctx) {
  QH_TRY_ASSIGN(choice, choose_continuation(args, ctx.data_home, ctx.cwd));
  // The chain id is derived from the workspace, the source agent and the current time. It is
  // computed even for a dry run, which only prints it.
  QH_TRY_ASSIGN(chain, continuation_chain_id(ctx.cwd, choice.source.agent, unix_now_secs()));
  // A dry run writes the handoff and prints "source -> target", the handoff path and the chain,
  // but never launches anything and records no receipt.
  if (args.dry_run) {
    QH_TRY_ASSIGN(copy, write_handoff(choice.source, args.note, args.include_transcript, ctx.err));
    ctx.out << fmt::format("{} -> {}\nhandoff: {}\nchain: {}\n", agent_kind_name(choice.source.agent),
                           agent_kind_name(choice.target), display_path(copy), escape_control_chars(chain));
    return ok_status();
  }
  QH_TRY_ASSIGN(plan, prepare_switch(ctx.data_home, choice.source.agent, choice.target, ctx.cwd, args.note,
                                     args.include_transcript, ctx.err));
  std::optional<std::string> receipt;
  // Staying on the same agent is a plain resume, so no receipt is recorded. If prepare_switch has
  // already failed, no receipt exists either.
  if (choice.source.agent != choice.target) {
    receipt = record_continuation_receipt(chain, ctx.cwd, choice.source, choice.target, args.note.has_value(), ctx.err);
  }
  announce_legacy_mode(ctx, choice.target);
  Status outcome = supervise(plan, ctx);
  // The receipt is closed with whatever supervise returned, failures included, and that outcome is
  // still what the command reports.
  if (receipt) close_continuation_receipt(ctx.cwd, *receipt, outcome, ctx.err);
  return outcome;
}

}  // namespace qh
