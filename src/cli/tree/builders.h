#pragma once
// The pieces the command families are built and decoded from: a family with
// a required subcommand, a subcommand with its about line and arguments, the
// common arguments, and the decoders that turn one required value or one
// nested record into a family's record.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "cli/arg_matches.h"
#include "cli/command_spec.h"
#include "cli/decode_rules.h"

namespace qh {

// A command whose work is done by one of its subcommands.
CommandSpec command_family(std::string name, std::string about);

// A subcommand with its about line and its arguments, in order.
template <typename... Args>
CommandSpec subcommand_of(std::string name, std::string about, Args&&... args) {
  CommandSpec command(std::move(name));
  command.with_about(std::move(about));
  (command.arg(std::forward<Args>(args)), ...);
  return command;
}

// --json: print the result as JSON.
ArgSpec json_flag();
// A positional word that must be given, read as text or as a path.
ArgSpec required_text(std::string id);
ArgSpec required_path(std::string id);

// A family's record holding the record a nested decoder made, or its error.
template <typename Command, typename Part>
Result<Command> lift(Result<Part> part) {
  if (!part.ok()) return std::move(part).error();
  return Command{std::move(part).value()};
}

// A family's record whose subcommand record holds the values of required
// arguments (or ones with defaults), in the order of `ids`: the value of
// ids[i] is read as Ts[i]. The first missing one is the error.
template <typename Command, typename Sub, typename... Ts, typename... Ids>
Result<Command> take_record(ArgMatches& args, Ids... ids) {
  static_assert(sizeof...(Ts) == sizeof...(Ids), "one type per argument id");
  std::optional<AppError> missing;
  auto take = [&]<typename T>(std::string_view id) -> T {
    Result<T> value = take_required<T>(args, id);
    if (value.ok()) return std::move(value).value();
    if (!missing) missing = std::move(value).error();
    return T{};
  };
  // A braced list is evaluated left to right, so the ids are taken in order.
  Sub sub{take.template operator()<Ts>(ids)...};
  if (missing) return std::move(*missing);
  return Command{std::move(sub)};
}

}  // namespace qh
