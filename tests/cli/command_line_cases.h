#pragma once
// Reading whole command lines in tests: the record a line decodes to, the
// usage error a line is refused with, and help pages.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/parser.h"
#include "cli/run_cli.h"
#include "cli/tree/root.h"

namespace qh::test {

inline std::variant<Cli, EarlyExit> read_line(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/quillhart");
  return read_command_line(std::move(args));
}

// The decoded record of a line that must parse to the command carrying `T`.
template <typename T>
T decoded(const std::vector<std::string>& args) {
  auto line = read_line(args);
  if (auto* stop = std::get_if<EarlyExit>(&line)) {
    ADD_FAILURE() << "refused: " << stop->text;
    return T{};
  }
  auto& cli = std::get<Cli>(line);
  if (!cli.command) {
    ADD_FAILURE() << "no command";
    return T{};
  }
  T* rec = std::get_if<T>(&cli.command->value);
  if (!rec) {
    ADD_FAILURE() << "another command, variant " << cli.command->value.index();
    return T{};
  }
  return std::move(*rec);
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
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    const std::string text = usage_error(c.args);
    EXPECT_EQ(text.rfind("error: ", 0), 0u) << line << "\n" << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << line << "\nwanted: " << c.message << "\ngot: " << text;
  }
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
