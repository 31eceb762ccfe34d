// automation: the shared background scheduler, the built-in templates, new
// automations from them, and the export of run history.

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"
#include "cli/values.h"

namespace qh {

namespace {

// Each of the four subcommands takes no arguments, so scheduler_command_from_arg_matches needs
// only the chosen name.
CommandSpec build_scheduler_command() {
  return command_family("scheduler", "Control the shared scheduler independently of desktop windows")
      .subcommand(subcommand_of("run", "Run in the foreground for a service manager; TERM/INT cancel owned workers"))
      .subcommand(subcommand_of("start", "Start or attach to the shared background scheduler"))
      .subcommand(subcommand_of("status", "Report live scheduler ownership without starting it"))
      .subcommand(subcommand_of("stop", "Stop scheduling and cancel active workers, preserving their results"));
}

// --revision and --command are declared as conflicting in both directions, and --arg as requiring
// --command. Each --placeholder is read by placeholder_value_parser, and every --arg adds one
// value.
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

// export is the only subcommand, and it needs one positional path.
CommandSpec build_runs_command() {
  return command_family("runs", "Inspect or export automation run history")
      .subcommand(subcommand_of("export",
                                "Export every run for this workspace to JSONL, then prune the runs that are past the "
                                "retention window. Nothing is ever pruned without being exported first",
                                required_path("path")));
}

// Only the name is read; the subcommand's own matches are ignored because none of them declares an
// argument.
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
  if (name == "export") return take_record<RunsCommand, RunsCommand::Export, std::filesystem::path>(args, "path");
  return invalid_subcommand_error(name);
}

// Only --template is required. revision and command are both passed on as optional values, with
// their conflict left to the parser, and each repeatable option becomes a list.
Result<AutomationCommand::New> new_from_arg_matches(ArgMatches& m) {
  AutomationCommand::New out;
  QH_TRY_STATUS(take_required_into<std::string>(m, "template", out.template_id));
  out.placeholders = m.remove_many<Placeholder>("placeholders");
  out.revision = m.remove_one<std::string>("revision");
  out.command = m.remove_one<std::filesystem::path>("command");
  out.args = m.remove_many<std::string>("args");
  return out;
}

}  // namespace

// templates is a leaf without arguments; the other three subcommands are groups or carry options
// built above.
CommandSpec build_automation_command() {
  return command_family("automation", "Manage scheduled automation templates and run-history export")
      .subcommand(build_scheduler_command())
      .subcommand(subcommand_of("templates", "List the built-in automation templates"))
      .subcommand(build_new_command())
      .subcommand(build_runs_command());
}

// An unknown name cannot come from the tree built above, but it still maps to
// invalid_subcommand_error rather than a default.
Result<AutomationCommand> automation_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  if (name == "scheduler") return lift<AutomationCommand>(scheduler_command_from_arg_matches(args));
  if (name == "templates") return AutomationCommand{AutomationCommand::Templates{}};
  if (name == "new") return lift<AutomationCommand>(new_from_arg_matches(args));
  if (name == "runs") return lift<AutomationCommand>(runs_command_from_arg_matches(args));
  return invalid_subcommand_error(name);
}

}  // namespace qh
