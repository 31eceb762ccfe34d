// cost-cap: the dollar caps per session and per day, and resuming a session
// the caps paused.

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"

namespace qh {

CommandSpec build_cost_cap_command() {
  return CommandSpec("cost-cap")
      .with_about("Configure the dollar cost caps and resume a capped session")
      .require_subcommand()
      .subcommand(CommandSpec("get").with_about("Show the configured (or default) per-session and per-day dollar caps"))
      .subcommand(CommandSpec("set")
                      .with_about("Set the per-session and/or per-day dollar cap. Provide either or both; an omitted "
                                  "flag keeps its current (stored-or-default) value")
                      .arg(ArgSpec::option("session", f64_value()))
                      .arg(ArgSpec::option("day", f64_value())))
      .subcommand(CommandSpec("resume")
                      .with_about("Resume a session paused by the cost cap (the inverse of the pause)")
                      .arg(ArgSpec::positional("session", text_value()).make_required()));
}

Result<CostCapCommand> cost_cap_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  if (name == "get") return CostCapCommand{CostCapCommand::Get{}};
  if (name == "set") {
    CostCapCommand::Set set;
    set.session = args.remove_one<double>("session");
    set.day = args.remove_one<double>("day");
    return CostCapCommand{set};
  }
  if (name == "resume") {
    QH_TRY_ASSIGN(session, take_required<std::string>(args, "session"));
    return CostCapCommand{CostCapCommand::Resume{std::move(session)}};
  }
  return invalid_subcommand_error(name);
}

}  // namespace qh
