#pragma once
// Reading whole command lines in tests: the decoded record of a line that
// must be accepted, the early exit of one that must be refused, and the
// subcommands a help text lists.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/parser.h"
#include "cli/run_cli.h"
#include "cli/tree/root.h"

namespace qh::testing_cli {

inline std::variant<Cli, EarlyExit> read_line(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/quillhart");
  return read_command_line(std::move(args));
}

// The record of the top-level command of a line that must be accepted.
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

// The alternative `V` of a record's variant, which must hold it.
template <typename V, typename Record>
V alternative(Record record) {
  V* v = std::get_if<V>(&record.value);
  if (!v) {
    ADD_FAILURE() << "another alternative, index " << record.value.index();
    return V{};
  }
  return std::move(*v);
}

// The early exit of a line that must be refused or end in help.
inline EarlyExit early_exit(const std::vector<std::string>& args) {
  auto line = read_line(args);
  if (auto* stop = std::get_if<EarlyExit>(&line)) return *stop;
  ADD_FAILURE() << "accepted";
  return EarlyExit{};
}

struct RefusedCase {
  std::vector<std::string> args;
  std::string message;  // a part of the usage error
};

// Every case is a usage error on standard error, status 2, whose text holds
// the case's message.
inline void expect_refused(const std::vector<RefusedCase>& cases) {
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    const EarlyExit stop = early_exit(c.args);
    EXPECT_EQ(stop.status, 2) << line;
    EXPECT_TRUE(stop.to_stderr) << line;
    EXPECT_EQ(stop.text.rfind("error: ", 0), 0u) << line << "\n" << stop.text;
    EXPECT_NE(stop.text.find(c.message), std::string::npos)
        << line << "\nwanted: " << c.message << "\ngot: " << stop.text;
  }
}

// The help text of a line that asks for help (status 0, standard output).
inline std::string help_text(const std::vector<std::string>& args) {
  ParseOutcome out = parse_command_line(cli_command_tree(), args, "quillhart");
  EXPECT_EQ(out.kind, ParseOutcome::Kind::Help) << out.text;
  return out.text;
}

// The whole line of a help text that holds `needle`, or "" when none does.
inline std::string help_line(const std::string& help, const std::string& needle) {
  const size_t at = help.find(needle);
  if (at == std::string::npos) return "";
  const size_t begin = help.rfind('\n', at) + 1;  // npos + 1 is 0
  const size_t end = help.find('\n', at);
  return help.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The names listed under "Commands:", in order.
inline std::vector<std::string> listed_subcommands(const std::string& help) {
  std::vector<std::string> names;
  size_t at = help.find("\nCommands:\n");
  if (at == std::string::npos) return names;
  at += 11;
  while (at < help.size() && help.compare(at, 2, "  ") == 0) {
    const size_t eol = help.find('\n', at);
    const size_t end = std::min(help.find(' ', at + 2), eol);
    names.push_back(help.substr(at + 2, end - at - 2));
    at = eol + 1;
  }
  return names;
}

}  // namespace qh::testing_cli
