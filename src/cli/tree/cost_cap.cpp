// cost-cap: the dollar caps per session and per day, and resuming a session
// the caps paused.

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"

namespace qh {

// The ids given here, "session" and "day" under `set` and "session" under `resume`, are the ones
// the decoder below removes, so a rename has to be made in both places.
CommandSpec build_cost_cap_command() {
  return command_family("cost-cap", "Configure the dollar cost caps and resume a capped session")
      .subcommand(subcommand_of("get", "Show the configured (or default) per-session and per-day dollar caps"))
      .subcommand(subcommand_of("set",
                                "Set the per-session and/or per-day dollar cap. Provide either or both; an omitted "
                                "flag keeps its current (stored-or-default) value",
                                ArgSpec::option("session", f64_value()), ArgSpec::option("day", f64_value())))
      .subcommand(subcommand_of("resume", "Resume a session paused by the cost cap (the inverse of the pause)",
                                required_text("session")));
}

// Only get, set and resume are decoded; any other subcommand name returns
// invalid_subcommand_error.
Result<CostCapCommand> cost_cap_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  if (name == "get") return CostCapCommand{CostCapCommand::Get{}};
  if (name == "set") {
    CostCapCommand::Set set;
    // Each cap is taken on its own as an optional value, so a `set` given only the session value
    // yields a session cap and an empty day cap; nothing here requires either one to be present.
    set.session = args.remove_one<double>("session");
    set.day = args.remove_one<double>("day");
    return CostCapCommand{set};
  }
  if (name == "resume") return take_record<CostCapCommand, CostCapCommand::Resume, std::string>(args, "session");
  return invalid_subcommand_error(name);
}

}  // namespace qh
