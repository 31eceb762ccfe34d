// pr: hand a pull request whose CI checks failed to an agent working in an
// isolated worktree.

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"
#include "cli/values.h"

namespace qh {

// `number` has no default, so it may be absent. `agent` and `remote` do have defaults (`claude`
// and `origin`), so the required reads in the decoder find a value even when the user gives
// neither option. The ids `number`, `agent` and `remote` are the keys the decoder reads back.
CommandSpec build_pr_command() {
  return command_family("pr", "Fix a pull request's failed CI checks in an isolated worktree")
      .subcommand(subcommand_of("fix",
                                "Fetch a PR's failed checks and launch an agent to fix them in an isolated worktree",
                                ArgSpec::positional("number", u64_value())
                                    .with_help("Pull request number. Defaults to the PR open for the current branch"),
                                ArgSpec::option("agent", agent_kind_value_parser())
                                    .with_default("claude")
                                    .with_help("Agent to launch unattended in the worktree"),
                                ArgSpec::option("remote", text_value())
                                    .with_default("origin")
                                    .with_help("Git remote pointing at the GitHub repository")));
}

// `fix` is the only subcommand the decoder knows; any other name ends at invalid_subcommand_error.
Result<PrCommand> pr_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  if (name == "fix") {
    PrFixArgs fix;
    // Read as optional: with no positional number, this is left empty and raises no error, unlike
    // the two required takes below.
    fix.number = args.remove_one<uint64_t>("number");
    QH_TRY_STATUS(take_required_into<AgentKind>(args, "agent", fix.agent));
    QH_TRY_STATUS(take_required_into<std::string>(args, "remote", fix.remote));
    return PrCommand{std::move(fix)};
  }
  return invalid_subcommand_error(name);
}

}  // namespace qh
