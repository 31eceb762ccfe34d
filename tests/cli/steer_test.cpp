/*
 * Checks how the steer command decodes into SteerCommand records, the exact usage messages for
 * refused argument vectors, and its help texts. Decodes compares whole records from maybe_decoded
 * with ==, so any field that is wrong or left unset fails the case. Refusals hands each vector to
 * expect_usage_error, and Help checks the order of the subcommand listing and phrases on single
 * pages.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "command_line.h"

namespace qh::test {
namespace {


// TEXT takes exactly one argument and keeps it as given, newlines included; a value that starts
// with a dash needs a preceding '--', except a lone '-', which counts as a value.
TEST(SteerCommandLine, Decodes) {
  struct SteerCase {
    std::vector<std::string> args;
    SteerCommand record;
  };
  // --retry-uncertain may come before or after the positionals; --session= gives an empty string,
  // not nullopt; INDEX accepts a leading + and the full 64-bit range up to UINT64_MAX.
  const std::vector<SteerCase> cases = {
      {{"steer", "send", "s1", "run the tests next"}, {SteerCommand::Send{"s1", "run the tests next"}}},
      {{"steer", "send", "s1", "--", "-x"}, {SteerCommand::Send{"s1", "-x"}}},
      {{"steer", "send", "--", "-s", "-"}, {SteerCommand::Send{"-s", "-"}}},
      {{"steer", "send", "s1", "-"}, {SteerCommand::Send{"s1", "-"}}},
      {{"steer", "send", "s1", "line one\nline two"}, {SteerCommand::Send{"s1", "line one\nline two"}}},
      {{"steer", "deliver", "s1", "m1"}, {SteerCommand::Deliver{"s1", "m1", false}}},
      {{"steer", "deliver", "s1", "m1", "--retry-uncertain"}, {SteerCommand::Deliver{"s1", "m1", true}}},
      {{"steer", "deliver", "--retry-uncertain", "s1", "m1"}, {SteerCommand::Deliver{"s1", "m1", true}}},
      {{"steer", "ls"}, {SteerCommand::Ls{std::nullopt}}},
      {{"steer", "ls", "--session", "s1"}, {SteerCommand::Ls{"s1"}}},
      {{"steer", "ls", "--session="}, {SteerCommand::Ls{""}}},
      {{"steer", "cancel", "m1"}, {SteerCommand::Cancel{"m1"}}},
      {{"steer", "edit", "m1", ""}, {SteerCommand::Edit{"m1", ""}}},
      {{"steer", "edit", "m1", "new words"}, {SteerCommand::Edit{"m1", "new words"}}},
      {{"steer", "reorder", "s1", "m1", "0"}, {SteerCommand::Reorder{"s1", "m1", 0}}},
      {{"steer", "reorder", "s1", "m1", "+3"}, {SteerCommand::Reorder{"s1", "m1", 3}}},
      {{"steer", "reorder", "s1", "m1", "18446744073709551615"}, {SteerCommand::Reorder{"s1", "m1", UINT64_MAX}}},
  };
  // The failure line names the subcommand and the last argument, which is enough to find the
  // failing case.
  for (const auto& c : cases) EXPECT_TRUE(maybe_decoded<SteerCommand>(c.args) == c.record) << c.args[1] << " " << c.args.back();
}

TEST(SteerCommandLine, Refusals) {
  struct SteerCase {
    std::vector<std::string> args;
    std::string message;
  };
  // Multi-word text must be one quoted argument. -1 is read as an option unless it comes after
  // '--', where the unsigned INDEX parser refuses it as a value. 18446744073709551616 is one past
  // UINT64_MAX. A switch takes no =value and may appear only once.
  const std::vector<SteerCase> cases = {
      {{"steer", "send", "s1"}, "the following required arguments were not provided:\n  <TEXT>"},
      {{"steer", "send"}, "the following required arguments were not provided:\n  <SESSION>\n  <TEXT>"},
      {{"steer", "send", "s1", "run", "the", "tests"}, "unexpected argument 'the' found"},
      {{"steer", "send", "s1", "-x"}, "unexpected argument '-x' found"},
      {{"steer", "send", "s1", std::string("\xff")}, "invalid value '\xEF\xBF\xBD' for '<TEXT>'"},
      {{"steer", "deliver", "s1"}, "the following required arguments were not provided:\n  <ID>"},
      {{"steer", "deliver", "s1", "m1", "--retry-uncertain=yes"}, "unexpected value 'yes' for '--retry-uncertain'"},
      {{"steer", "deliver", "s1", "m1", "--retry-uncertain", "--retry-uncertain"},
       "the argument '--retry-uncertain' cannot be used multiple times"},
      {{"steer", "ls", "s1"}, "unexpected argument 's1' found"},
      {{"steer", "ls", "--session"}, "a value is required for '--session <SESSION>'"},
      {{"steer", "cancel"}, "the following required arguments were not provided:\n  <ID>"},
      {{"steer", "edit", "m1"}, "the following required arguments were not provided:\n  <TEXT>"},
      {{"steer", "reorder", "s1", "m1"}, "the following required arguments were not provided:\n  <INDEX>"},
      {{"steer", "reorder", "s1", "m1", "-1"}, "unexpected argument '-1' found"},
      {{"steer", "reorder", "s1", "m1", "--", "-1"}, "invalid value '-1' for '<INDEX>'"},
      {{"steer", "reorder", "s1", "m1", "first"}, "invalid value 'first' for '<INDEX>'"},
      {{"steer", "reorder", "s1", "m1", "18446744073709551616"}, "invalid value '18446744073709551616' for '<INDEX>'"},
      {{"steer", "reorder", "s1", "m1", "1", "2"}, "unexpected argument '2' found"},
      {{"steer", "queue"}, "unrecognized subcommand 'queue'"},
  };
  for (const auto& c : cases) expect_usage_error(c.args, c.message);
}

TEST(SteerCommandLine, Help) {
  // A bare steer stops early with status 2 and prints the about line, then the subcommand list.
  const EarlyExit bare = stopped({"steer"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.text.rfind("Queue a follow-up message for a busy agent session, sent once idle\n", 0), 0u)
      << bare.text;
  // at moves forward to each hit, so the subcommands must appear in this order; a missing one is
  // reported but leaves at where it was, so the later names are still searched.
  size_t at = 0;
  for (const char* sub : {"\n  send ", "\n  deliver ", "\n  ls ", "\n  cancel ", "\n  edit ", "\n  reorder ",
                          "\n  help "}) {
    const size_t found = bare.text.find(sub, at);
    EXPECT_NE(found, std::string::npos) << sub;
    at = found == std::string::npos ? at : found;
  }
  // The reorder page gives the positionals in order and explains that INDEX is the zero-based
  // position after the move.
  const std::string reorder = help_text({"steer", "reorder", "--help"});
  EXPECT_NE(reorder.find("Usage: quillhart steer reorder [OPTIONS] <SESSION> <ID> <INDEX>"), std::string::npos)
      << reorder;
  EXPECT_NE(reorder.find("Zero-based position within the session's queue after the move"), std::string::npos);
  EXPECT_NE(help_text({"steer", "deliver", "-h"})
                .find("The prior write may have arrived. Use only after checking its conversation"),
            std::string::npos);
}

}  // namespace
}  // namespace qh::test
