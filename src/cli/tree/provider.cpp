// provider: custom LLM providers, and the health of the coding-agent
// programs the program drives.

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"
#include "cli/values.h"

namespace qh {

// `add` requires `base_url` and `api_key_env`; `api_key_env` holds the name of an environment
// variable, not the key itself. Models are typed as `--model` but stored under `models`, one value
// per repeat. In `health`, `agent` has no default, so leaving it out means every provider is
// checked, and `no_probe` skips the `--help` checks.
CommandSpec build_provider_command() {
  return command_family("provider", "Manage custom LLM providers and check the coding-agent CLIs Quillhart drives")
      .subcommand(subcommand_of("ls", "List configured custom providers"))
      .subcommand(subcommand_of("add", "Add a custom provider", required_text("name"),
                                ArgSpec::option("base_url", text_value()).make_required(),
                                ArgSpec::option("api_key_env", text_value())
                                    .make_required()
                                    .with_help("Name of the environment variable holding the API key"),
                                ArgSpec::option("models", text_value())
                                    .with_long("model")
                                    .make_repeatable()
                                    .with_help("Model this provider serves; repeat for more than one")))
      .subcommand(subcommand_of(
          "check", "Probe a provider's reachability and auth (the only network call this command family makes)",
          required_text("name")))
      .subcommand(subcommand_of(
          "health",
          "Check the coding-agent CLIs Quillhart drives: install, version, sign-in, the flags engine turns use, "
          "capabilities and maturity. Runs only `--version`, `--help` and each CLI's own sign-in status; it never "
          "signs in and sends no prompt",
          json_flag().with_help("Print the report as JSON"),
          ArgSpec::option("agent", agent_kind_value_parser()).with_help("Check one provider instead of all of them"),
          ArgSpec::flag("no_probe").with_help("Skip the `--help` flag checks")));
}

// Dispatches on the subcommand name; the three required takes in `add` run in order, and `check`
// becomes a record of its one required name.
Result<ProviderCommand> provider_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  if (name == "ls") return ProviderCommand{ProviderCommand::Ls{}};
  if (name == "add") {
    ProviderCommand::Add add;
    QH_TRY_STATUS(take_required_into<std::string>(args, "name", add.name));
    QH_TRY_STATUS(take_required_into<std::string>(args, "base_url", add.base_url));
    QH_TRY_STATUS(take_required_into<std::string>(args, "api_key_env", add.api_key_env));
    // Empty when no `--model` was given; a provider may be saved with no models listed.
    add.models = args.remove_many<std::string>("models");
    return ProviderCommand{std::move(add)};
  }
  if (name == "check") return take_record<ProviderCommand, ProviderCommand::Check, std::string>(args, "name");
  // The fields of `health` are independent: `json` and `no_probe` are plain flags that read false
  // when absent, and `agent` is read as optional.
  if (name == "health") {
    ProviderCommand::Health health;
    health.json = args.get_flag("json");
    health.agent = args.remove_one<AgentKind>("agent");
    health.no_probe = args.get_flag("no_probe");
    return ProviderCommand{health};
  }
  return invalid_subcommand_error(name);
}

}  // namespace qh
