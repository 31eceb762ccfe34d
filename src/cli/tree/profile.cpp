// profile: the saved launch profiles of this project.

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"
#include "cli/values.h"

namespace qh {

namespace {

ArgSpec name_positional() { return ArgSpec::positional("name", text_value()).make_required(); }

}  // namespace

CommandSpec build_profile_command() {
  return CommandSpec("profile")
      .with_about("Manage saved launch profiles for this project")
      .require_subcommand()
      .subcommand(CommandSpec("ls").with_about("List saved launch profiles for this project"))
      .subcommand(
          CommandSpec("add")
              .with_about("Save (or overwrite) a launch profile")
              .arg(name_positional())
              .arg(ArgSpec::option("agent", agent_kind_value_parser()).make_required())
              .arg(ArgSpec::option("model", text_value()))
              .arg(ArgSpec::option("args", text_value())
                       .with_long("arg")
                       .make_repeatable()
                       .with_help("Extra CLI argument for the agent; repeat for more than one"))
              .arg(ArgSpec::option("env", text_value())
                       .make_repeatable()
                       .with_help("Name of an environment variable the agent needs at launch (value is read from the "
                                  "environment at launch time, never stored)")))
      .subcommand(CommandSpec("rm").with_about("Remove a saved profile").arg(name_positional()))
      .subcommand(CommandSpec("run").with_about("Launch an agent using a saved profile").arg(name_positional()));
}

Result<ProfileCommand> profile_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  if (name == "ls") return ProfileCommand{ProfileCommand::Ls{}};
  if (name == "add") {
    ProfileCommand::Add add;
    QH_TRY_ASSIGN(profile_name, take_required<std::string>(args, "name"));
    QH_TRY_ASSIGN(agent, take_required<AgentKind>(args, "agent"));
    add.name = std::move(profile_name);
    add.agent = agent;
    add.model = args.remove_one<std::string>("model");
    add.args = args.remove_many<std::string>("args");
    add.env = args.remove_many<std::string>("env");
    return ProfileCommand{std::move(add)};
  }
  if (name == "rm") {
    QH_TRY_ASSIGN(profile_name, take_required<std::string>(args, "name"));
    return ProfileCommand{ProfileCommand::Rm{std::move(profile_name)}};
  }
  if (name == "run") {
    QH_TRY_ASSIGN(profile_name, take_required<std::string>(args, "name"));
    return ProfileCommand{ProfileCommand::Run{std::move(profile_name)}};
  }
  return invalid_subcommand_error(name);
}

}  // namespace qh
