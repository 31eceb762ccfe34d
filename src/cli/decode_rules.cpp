/*
 * Builds the three decoding errors with their fixed wording, and takes the chosen subcommand and
 * its parse result out of a parse result, returning the missing-subcommand error when none was
 * chosen.
 */
#include "cli/decode_rules.h"

#include <fmt/format.h>

namespace qh {

AppError missing_subcommand_error() { return AppError("a subcommand is required but one was not provided"); }

AppError invalid_subcommand_error(std::string_view name) {
  return AppError(fmt::format("the subcommand '{}' wasn't recognized", name));
}

AppError missing_argument_error(std::string_view id) {
  return AppError(fmt::format("the following required argument was not provided: {}", id));
}

Result<std::pair<std::string, ArgMatches>> take_subcommand(ArgMatches& matches) {
  auto sub = matches.remove_subcommand();
  if (!sub) return missing_subcommand_error();
  return std::move(*sub);
}

}  // namespace qh
