/*
 * Dispatches the decoded automation command line to its handlers, each writing its report to the
 * context's output stream. Creating an automation and exporting runs both open the task store
 * under the data home and key their rows by the current directory's text. Creation then makes sure
 * the background scheduler is running. The scheduler subcommands build a SchedulerLauncher from
 * the data home, the store directory and this program's own executable path, and print the
 * scheduler's status as a JSON document.
 */
#include "automations/automation_command.h"

#include <ostream>

#include "automations/automation_create.h"
#include "automations/automation_templates.h"
#include "automations/background/control_client.h"
#include "automations/background/control_wire.h"
#include "automations/background/scheduler_launcher.h"
#include "automations/background/scheduler_process.h"
#include "automations/background/scheduler_start.h"
#include "automations/background/scheduler_stop.h"
#include "automations/runs_export.h"
#include "core/clock.h"
#include "core/overload.h"
#include "core/text.h"
#include "json/json_output.h"
#include "process_group/child_env.h"
#include "task_store/task_store.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// The workspace key of the task store: the canonical directory as text.
std::string workspace_key(const CommandContext& ctx) { return utf8_lossy(ctx.cwd.native()); }

// With no hint, finding the running program's path is left wholly to locate_own_executable; every
// launcher in this file is built from its result.
Result<fs::path> own_executable() { return locate_own_executable(std::nullopt); }

void print_status(CommandContext& ctx, const SchedulerStatus& status) {
  print_json_document(ctx.out, scheduler_status_json(status));
}

// Each template line is written exactly as automation_template_line returns it, with no separator
// added, so any line break must come from that function.
Status print_templates(CommandContext& ctx) {
  for (const auto& t : kAutomationTemplates) ctx.out << automation_template_line(t);
  return ok_status();
}

// The definition is saved, and its name and id printed, before the scheduler is started. A failed
// start therefore leaves the saved automation in place, and the error says so instead of reporting
// the creation as failed. Template and store errors return before anything is printed.
Status create_automation(const AutomationCommand::New& args, CommandContext& ctx) {
  const int64_t now = clock_now_ms();
  QH_TRY_ASSIGN(config, automation_config_from_template(args, now));
  QH_TRY_ASSIGN(dir, task_store_open(ctx.data_home));
  QH_TRY_ASSIGN(store, task_store_open_at(dir));
  QH_TRY_ASSIGN(created, automation_save_new(store, workspace_key(ctx), std::move(config), now));
  ctx.out << "Created '" << created.config.name << "' (" << created.id << ")\n";
  QH_TRY_ASSIGN(executable, own_executable());
  // The launcher gets the store directory opened above, while the status and stop paths only
  // derive it with task_store_dir.
  SchedulerLauncher launcher(ctx.data_home, dir, executable);
  auto started = scheduler_ensure_started(launcher);
  if (!started.ok()) {
    return AppError("Automation was saved, but the background scheduler did not start: " +
                    started.error().to_string() +
                    ". Run `quillhart automation scheduler start` after resolving the error");
  }
  ctx.out << started.value().message << '\n';
  return ok_status();
}

// The export target is opened before the store, so a bad target path fails before the store is
// opened. The reported path is the one typed, passed through display_path with control characters
// escaped.
Status export_runs(const RunsCommand::Export& args, CommandContext& ctx) {
  QH_TRY_ASSIGN(target, open_runs_export_target(args.path, ctx.data_home, ctx.env));
  QH_TRY_ASSIGN(dir, task_store_open(ctx.data_home));
  QH_TRY_ASSIGN(store, task_store_open_at(dir));
  QH_TRY_ASSIGN(count, export_workspace_runs(store, workspace_key(ctx), target));
  ctx.out << "Exported " << count << " run(s) to " << escape_control_chars(display_path(args.path)) << ".\n";
  return ok_status();
}

// Uses task_store_dir rather than task_store_open, and prints whatever status
// scheduler_status_for_tools returns; only failing to locate the executable is returned as an
// error.
Status scheduler_status_command(CommandContext& ctx) {
  QH_TRY_ASSIGN(executable, own_executable());
  const SchedulerLauncher launcher(ctx.data_home, task_store_dir(ctx.data_home), executable);
  print_status(ctx, scheduler_status_for_tools(launcher));
  return ok_status();
}

// Run keeps the scheduler in this process, writing to the context's output. Start uses
// scheduler_ensure_started as creation does, but here a failure is returned unchanged. Stop then
// reports the status, so the printed document shows the state after stopping.
Status scheduler_command(const SchedulerCommand& command, CommandContext& ctx) {
  return std::visit(Overload{
                        [&](const SchedulerCommand::Run&) -> Status {
                          QH_TRY_ASSIGN(dir, task_store_open(ctx.data_home));
                          return run_scheduler_in_foreground(ctx.data_home, dir, ctx.out);
                        },
                        [&](const SchedulerCommand::Start&) -> Status {
                          QH_TRY_ASSIGN(dir, task_store_open(ctx.data_home));
                          QH_TRY_ASSIGN(executable, own_executable());
                          SchedulerLauncher launcher(ctx.data_home, dir, executable);
                          QH_TRY_ASSIGN(status, scheduler_ensure_started(launcher));
                          print_status(ctx, status);
                          return ok_status();
                        },
                        [&](const SchedulerCommand::Status&) { return scheduler_status_command(ctx); },
                        [&](const SchedulerCommand::Stop&) -> Status {
                          QH_TRY_STATUS(scheduler_stop(ctx.data_home, task_store_dir(ctx.data_home)));
                          return scheduler_status_command(ctx);
                        },
                    },
                    command.value);
}

}  // namespace

// Each alternative goes to one handler; runs has the single alternative Export, so its inner visit
// needs only one lambda.
Status run_command_automation(const AutomationCommand& command, CommandContext& ctx) {
  return std::visit(Overload{
                        [&](const SchedulerCommand& c) { return scheduler_command(c, ctx); },
                        [&](const AutomationCommand::Templates&) { return print_templates(ctx); },
                        [&](const AutomationCommand::New& c) { return create_automation(c, ctx); },
                        [&](const RunsCommand& c) {
                          return std::visit([&](const RunsCommand::Export& e) { return export_runs(e, ctx); },
                                            c.value);
                        },
                    },
                    command.value);
}

}  // namespace qh
