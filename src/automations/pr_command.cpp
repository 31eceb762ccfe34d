/*
 * Passes a decoded pr command on to the pull-request fix routine.
 */
#include "automations/pr_command.h"

#include "automations/pr_fix.h"

namespace qh {

Status pr_command_run(const PrCommand& cmd, CommandContext& ctx) {
  return run_command_pr(std::get<PrFixArgs>(cmd.value), ctx);
}

}  // namespace qh
