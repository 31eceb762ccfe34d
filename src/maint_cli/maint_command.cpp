/*
 * Sends a parsed `maint` command to the handler of its subcommand by visiting the command's
 * variant; each handler's Status is returned unchanged.
 */
#include "maint_cli/maint_command.h"

#include "base/app_error.h"
#include "core/overload.h"
#include "maint_cli/enroll_command.h"
#include "maint_cli/jobs_command.h"
#include "maint_cli/run/maint_run_command.h"

namespace qh {

Status maint_command_run(const MaintCommand& command, CommandContext& ctx) {
  // Each alternative of the variant needs a lambda here or the visit does not compile; Get and
  // Cancel wrap their arguments, so the lambda passes their `args` member on.
  return std::visit(Overload{
                        [&](const RunArgs& a) { return maint_run_command(a, ctx); },
                        [&](const StatusArgs& a) { return maint_status_run(a, ctx); },
                        [&](const MaintCommand::Get& g) { return maint_get_run(g.args, ctx); },
                        [&](const MaintCommand::Cancel& c) { return maint_cancel_run(c.args, ctx); },
                        [&](const RetryArgs& a) { return maint_retry_run(a, ctx); },
                        [&](const EventsArgs& a) { return maint_events_run(a, ctx); },
                        [&](const EnrollArgs& a) { return enroll_command_run(a, ctx); },
                    },
                    command.value);
}

}  // namespace qh
