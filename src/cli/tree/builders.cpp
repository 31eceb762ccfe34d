/*
 * Defines the non-template builders: a family that must be given a subcommand, the --json flag,
 * and required positional text or path arguments.
 */
#include "cli/tree/builders.h"

#include "cli/value_parsers.h"

namespace qh {

CommandSpec command_family(std::string name, std::string about) {
  CommandSpec command(std::move(name));
  command.with_about(std::move(about)).require_subcommand();
  return command;
}

ArgSpec json_flag() { return ArgSpec::flag("json"); }

ArgSpec required_text(std::string id) { return ArgSpec::positional(std::move(id), text_value()).make_required(); }

ArgSpec required_path(std::string id) { return ArgSpec::positional(std::move(id), path_value()).make_required(); }

}  // namespace qh
