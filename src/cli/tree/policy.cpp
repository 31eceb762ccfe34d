// policy: show, set and try out the failover policy.

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/values.h"

namespace qh {

// The subcommand names declared here must match the strings policy_command_from_arg_matches
// compares; a name added here but not there ends at invalid_subcommand_error. `order` takes one or
// more agents and splits each word at commas, so `agy,opencode,codex` yields three AgentKind
// values, and at least one is required.
CommandSpec build_policy_command() {
  return command_family("policy", "Configure the failover order and suggest/auto mode")
      .subcommand(subcommand_of("show", "Print the effective policy and where each value came from"))
      .subcommand(subcommand_of("mode", "Set whether Quillhart is off, only suggests, or continues automatically",
                                ArgSpec::positional("mode", failover_mode_value_parser()).make_required()))
      .subcommand(subcommand_of(
          "order", "Set the failover order, e.g. `agy,opencode,codex`",
          ArgSpec::positional("agents", agent_kind_value_parser()).make_required().make_many().with_delimiter(',')))
      .subcommand(subcommand_of("test", "Dry-run: which agent would be chosen if the latest session hit a limit now"));
}

// Dispatches on the chosen subcommand's name. `show` and `test` carry no data, `mode` becomes a
// record holding its single required FailoverMode, and `order` keeps every parsed agent as a list.
Result<PolicyCommand> policy_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  if (name == "show") return PolicyCommand{PolicyCommand::Show{}};
  if (name == "mode") return take_record<PolicyCommand, PolicyCommand::Mode, FailoverMode>(args, "mode");
  if (name == "order") return PolicyCommand{PolicyCommand::Order{args.remove_many<AgentKind>("agents")}};
  if (name == "test") return PolicyCommand{PolicyCommand::Test{}};
  return invalid_subcommand_error(name);
}

}  // namespace qh
