#pragma once
// Reading whole command lines in tests: the decoded record of one that must
// be accepted, or the early exit of one that must be refused.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/run_command.h"

namespace qh::test {

inline std::variant<Cli, EarlyExit> read_line(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/quillhart");
  return read_command_line(std::move(args));
}

// The record of type T decoded from `args`; a test failure (and nothing)
// when the line is refused or decodes to another command.
template <typename T>
std::optional<T> maybe_decoded(const std::vector<std::string>& args) {
  auto line = read_line(args);
  if (auto* stop = std::get_if<EarlyExit>(&line)) {
    ADD_FAILURE() << "refused: " << stop->text;
    return std::nullopt;
  }
  auto& cli = std::get<Cli>(line);
  if (!cli.command) {
    ADD_FAILURE() << "no command";
    return std::nullopt;
  }
  T* rec = std::get_if<T>(&cli.command->value);
  if (!rec) {
    ADD_FAILURE() << "another command, variant " << cli.command->value.index();
    return std::nullopt;
  }
  return std::move(*rec);
}

// The early exit of a line that must end before any handler.
inline EarlyExit stopped(const std::vector<std::string>& args) {
  auto line = read_line(args);
  if (auto* stop = std::get_if<EarlyExit>(&line)) return *stop;
  ADD_FAILURE() << "accepted";
  return EarlyExit{};
}

// A refused line: a usage error (status 2 on standard error) whose text
// holds `message`.
inline void expect_usage_error(const std::vector<std::string>& args, const std::string& message) {
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  const EarlyExit stop = stopped(args);
  EXPECT_EQ(stop.status, 2) << line;
  EXPECT_TRUE(stop.to_stderr) << line;
  EXPECT_EQ(stop.text.rfind("error: ", 0), 0u) << line << "\n" << stop.text;
  EXPECT_NE(stop.text.find(message), std::string::npos) << line << "\nwanted: " << message << "\ngot: " << stop.text;
}

// The help printed by a line that asks for it (status 0, standard output).
inline std::string help_text(const std::vector<std::string>& args) {
  const EarlyExit stop = stopped(args);
  EXPECT_EQ(stop.status, 0) << stop.text;
  EXPECT_FALSE(stop.to_stderr);
  return stop.text;
}

inline const std::string kAgentValues =
    "[possible values: claude, codex, opencode, agy, pi, goose, copilot, muse, kilo, kimi, grok, hermes]";

}  // namespace qh::test
