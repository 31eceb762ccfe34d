#pragma once
// What every record decoder shares: taking the chosen subcommand and the
// values of required arguments out of a parse result, and the three decoding
// errors. The tree makes these errors unreachable for the command lines it
// accepts; they guard against a tree and a decoder that disagree.

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "cli/arg_matches.h"

namespace qh {

// "a subcommand is required but one was not provided"
AppError missing_subcommand_error();
// "the subcommand '{name}' wasn't recognized"
AppError invalid_subcommand_error(std::string_view name);
// "the following required argument was not provided: {id}"
AppError missing_argument_error(std::string_view id);

// Takes out the chosen subcommand and its parse result.
Result<std::pair<std::string, ArgMatches>> take_subcommand(ArgMatches& matches);

// Takes out the value of an argument that is required or has a default.
template <typename T>
Result<T> take_required(ArgMatches& matches, std::string_view id) {
  std::optional<T> v = matches.remove_one<T>(id);
  if (!v) return missing_argument_error(id);
  return std::move(*v);
}

// Takes the value of an argument that is required or has a default into a
// field of the record being decoded.
template <typename T, typename Field>
Status take_required_into(ArgMatches& matches, std::string_view id, Field& field) {
  QH_TRY_ASSIGN(value, take_required<T>(matches, id));
  field = std::move(value);
  return ok_status();
}

}  // namespace qh
