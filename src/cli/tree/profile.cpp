// profile: the saved launch profiles of this project.

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"
#include "cli/values.h"

namespace qh {

// `add` needs a name and an agent; `model` is optional. The extra-argument option is typed as
// `--arg` but stored under the id `args`, which is the key the decoder reads, and each repeat adds
// one value. `env` values are variable names only; per its help text, the values are read from the
// environment at launch.
CommandSpec build_profile_command() {
  return command_family("profile", "Manage saved launch profiles for this project")
      .subcommand(subcommand_of("ls", "List saved launch profiles for this project"))
      .subcommand(subcommand_of(
          "add", "Save (or overwrite) a launch profile", required_text("name"),
          ArgSpec::option("agent", agent_kind_value_parser()).make_required(), ArgSpec::option("model", text_value()),
          ArgSpec::option("args", text_value())
              .with_long("arg")
              .make_repeatable()
              .with_help("Extra CLI argument for the agent; repeat for more than one"),
          ArgSpec::option("env", text_value())
              .make_repeatable()
              .with_help("Name of an environment variable the agent needs at launch (value is read from the "
                         "environment at launch time, never stored)")))
      .subcommand(subcommand_of("rm", "Remove a saved profile", required_text("name")))
      .subcommand(subcommand_of("run", "Launch an agent using a saved profile", required_text("name")));
}

// Each subcommand name here mirrors one declared in build_profile_command; unknown names fall
// through to invalid_subcommand_error.
Result<ProfileCommand> profile_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  if (name == "ls") return ProfileCommand{ProfileCommand::Ls{}};
  if (name == "add") {
    ProfileCommand::Add add;
    QH_TRY_STATUS(take_required_into<std::string>(args, "name", add.name));
    QH_TRY_STATUS(take_required_into<AgentKind>(args, "agent", add.agent));
    add.model = args.remove_one<std::string>("model");
    // Both repeatable lists may be empty when their options were not given at all; that is not an
    // error.
    add.args = args.remove_many<std::string>("args");
    add.env = args.remove_many<std::string>("env");
    return ProfileCommand{std::move(add)};
  }
  // `rm` and `run` both take only the required profile name and differ just in the record type
  // they produce.
  if (name == "rm") return take_record<ProfileCommand, ProfileCommand::Rm, std::string>(args, "name");
  if (name == "run") return take_record<ProfileCommand, ProfileCommand::Run, std::string>(args, "name");
  return invalid_subcommand_error(name);
}

}  // namespace qh
