// config: show the settings with their sources, or check the files.

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"

namespace qh {

namespace {

// The option is shared by show and validate; show adds its help text, while validate uses it bare.
ArgSpec project_dir_option() {
  return ArgSpec::option("project_dir", path_value()).with_value_name("DIR");
}

}  // namespace

// Built like a command family, with a required subcommand, but directly through CommandSpec.
// --project is declared as requiring --file, and both subcommands take their own --json.
CommandSpec build_config_command() {
  return CommandSpec("config")
      .with_about("Show or check settings: each value, its source and what reads it")
      .require_subcommand()
      .subcommand(
          CommandSpec("show")
              .with_about("Print settings with their source and the command that reads each")
              .arg(ArgSpec::flag("effective").with_help("Include every key: built-in defaults and reserved keys too"))
              .arg(json_flag())
              .arg(project_dir_option().with_help("Checkout whose `.quillhart/config.toml` applies (default: the one "
                                                  "containing the current directory)")))
      .subcommand(
          CommandSpec("validate")
              .with_about("Check the config files and environment overrides; print every problem with its line")
              .arg(ArgSpec::option("file", path_value())
                       .with_value_name("PATH")
                       .with_help("Check only this file (default: user config, project config and environment)"))
              .arg(ArgSpec::flag("project")
                       .requires_arg("file")
                       .with_help("Check --file under project rules (only project keys allowed)"))
              .arg(project_dir_option())
              .arg(json_flag()));
}

// Both branches read only flags and optional paths, so once a subcommand is chosen decoding cannot
// fail. An unknown name still goes to invalid_subcommand_error.
Result<ConfigCommand> config_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  if (name == "show") {
    ShowArgs show;
    show.effective = args.get_flag("effective");
    show.json = args.get_flag("json");
    show.project_dir = args.remove_one<std::filesystem::path>("project_dir");
    return ConfigCommand{show};
  }
  if (name == "validate") {
    ValidateArgs validate;
    // With --file absent, the record holds no file, and that absence is what stands for checking
    // the default set of sources.
    validate.file = args.remove_one<std::filesystem::path>("file");
    validate.project = args.get_flag("project");
    validate.project_dir = args.remove_one<std::filesystem::path>("project_dir");
    validate.json = args.get_flag("json");
    return ConfigCommand{validate};
  }
  return invalid_subcommand_error(name);
}

}  // namespace qh
