// automation: the shared background scheduler, the built-in templates, new
// automations from them, and the export of run history.

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"
#include "cli/values.h"

namespace qh {

namespace {

CommandSpec build_scheduler_command() {
  return CommandSpec("scheduler")
      .with_about("Control the shared scheduler independently of desktop windows")
      .require_subcommand()
      .subcommand(CommandSpec("run").with_about(
          "Run in the foreground for a service manager; TERM/INT cancel owned workers"))
      .subcommand(CommandSpec("start").with_about("Start or attach to the shared background scheduler"))
      .subcommand(CommandSpec("status").with_about("Report live scheduler ownership without starting it"))
      .subcommand(
          CommandSpec("stop").with_about("Stop scheduling and cancel active workers, preserving their results"));
}

CommandSpec build_new_command() {
  return CommandSpec("new")
      .with_about("Create a new automation from a built-in template")
      .arg(ArgSpec::option("template", text_value())
               .make_required()
               .with_help("Template id, from `quillhart automation templates`"))
      .arg(ArgSpec::option("placeholders", placeholder_value_parser())
               .with_long("placeholder")
               .make_repeatable()
               .with_help("Fill a `{placeholder}` token in the template's request, e.g. `--placeholder "
                          "project=quillhart-cli`. Repeatable"))
      .arg(ArgSpec::option("revision", text_value())
               .conflicts_with("command")
               .with_help("Run this saved task revision instead of a raw command"))
      .arg(ArgSpec::option("command", path_value())
               .conflicts_with("revision")
               .with_help("Run this absolute executable instead of a saved task"))
      .arg(ArgSpec::option("args", text_value())
               .with_long("arg")
               .make_repeatable()
               .requires_arg("command")
               .with_help("Arguments for `--command` (ignored otherwise)"));
}

CommandSpec build_runs_command() {
  return CommandSpec("runs")
      .with_about("Inspect or export automation run history")
      .require_subcommand()
      .subcommand(CommandSpec("export")
                      .with_about("Export every run for this workspace to JSONL, then prune the runs that are past "
                                  "the retention window. Nothing is ever pruned without being exported first")
                      .arg(ArgSpec::positional("path", path_value()).make_required()));
}

Result<SchedulerCommand> scheduler_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  const std::string& name = sub.first;
  if (name == "run") return SchedulerCommand{SchedulerCommand::Run{}};
  if (name == "start") return SchedulerCommand{SchedulerCommand::Start{}};
  if (name == "status") return SchedulerCommand{SchedulerCommand::Status{}};
  if (name == "stop") return SchedulerCommand{SchedulerCommand::Stop{}};
  return invalid_subcommand_error(name);
}

Result<RunsCommand> runs_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  if (name == "export") {
    QH_TRY_ASSIGN(path, take_required<std::filesystem::path>(args, "path"));
    return RunsCommand{RunsCommand::Export{std::move(path)}};
  }
  return invalid_subcommand_error(name);
}

Result<AutomationCommand::New> new_from_arg_matches(ArgMatches& m) {
  AutomationCommand::New out;
  QH_TRY_ASSIGN(template_id, take_required<std::string>(m, "template"));
  out.template_id = std::move(template_id);
  out.placeholders = m.remove_many<Placeholder>("placeholders");
  out.revision = m.remove_one<std::string>("revision");
  out.command = m.remove_one<std::filesystem::path>("command");
  out.args = m.remove_many<std::string>("args");
  return out;
}

}  // namespace

CommandSpec build_automation_command() {
  return CommandSpec("automation")
      .with_about("Manage scheduled automation templates and run-history export")
      .require_subcommand()
      .subcommand(build_scheduler_command())
      .subcommand(CommandSpec("templates").with_about("List the built-in automation templates"))
      .subcommand(build_new_command())
      .subcommand(build_runs_command());
}

Result<AutomationCommand> automation_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  if (name == "scheduler") {
    QH_TRY_ASSIGN(scheduler, scheduler_command_from_arg_matches(args));
    return AutomationCommand{scheduler};
  }
  if (name == "templates") return AutomationCommand{AutomationCommand::Templates{}};
  if (name == "new") {
    QH_TRY_ASSIGN(created, new_from_arg_matches(args));
    return AutomationCommand{std::move(created)};
  }
  if (name == "runs") {
    QH_TRY_ASSIGN(runs, runs_command_from_arg_matches(args));
    return AutomationCommand{std::move(runs)};
  }
  return invalid_subcommand_error(name);
}

}  // namespace qh
