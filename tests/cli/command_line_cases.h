#pragma once
// Reading whole command lines in tests: the record a line decodes to, the
// usage error a line is refused with, and help pages.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/parser.h"
#include "cli/run_command.h"
#include "cli/tree/root.h"
#include "command_line.h"

namespace qh::test {

// The decoded record of a line that must parse to the command carrying `T`
// (a default record, after a test failure, when it does not).
template <typename T>
T decoded(const std::vector<std::string>& args) {
  auto rec = maybe_decoded<T>(args);
  return rec ? std::move(*rec) : T{};
}

// The one subcommand variant `V` of a record with a `value` variant.
template <typename R, typename V>
V decoded_sub(const std::vector<std::string>& args) {
  R rec = decoded<R>(args);
  V* v = std::get_if<V>(&rec.value);
  if (!v) {
    ADD_FAILURE() << "another subcommand, variant " << rec.value.index();
    return V{};
  }
  return std::move(*v);
}

// A line refused as a usage error; the returned text is standard error.
inline std::string usage_error(const std::vector<std::string>& args) {
  auto line = read_line(args);
  auto* stop = std::get_if<EarlyExit>(&line);
  if (!stop) {
    ADD_FAILURE() << "accepted";
    return {};
  }
  EXPECT_EQ(stop->status, 2) << stop->text;
  EXPECT_TRUE(stop->to_stderr);
  return stop->text;
}

// Every line must be refused with a message holding `message`.
struct RefusedLine {
  std::vector<std::string> args;
  std::string message;
};

inline void expect_refused(const std::vector<RefusedLine>& cases) {
  for (const auto& c : cases) expect_usage_error(c.args, c.message);
}

// The help page a line prints (`--help`, `-h`, `help ...`).
inline std::string help_page(const std::vector<std::string>& args) {
  ParseOutcome out = parse_command_line(cli_command_tree(), args, "quillhart");
  EXPECT_EQ(out.kind, ParseOutcome::Kind::Help) << out.text;
  return out.text;
}

// Whether a help page lists `name` as a subcommand ("\n  name ").
inline bool lists_subcommand(const std::string& help, const std::string& name) {
  return help.find("\n  " + name + " ") != std::string::npos || help.find("\n  " + name + "\n") != std::string::npos;
}

}  // namespace qh::test
