/*
 * Checks the cost-cap group: how get, set and resume decode, which command lines are refused, and
 * its help text. Most decoded cases compare the whole record with ==, so both optional caps are
 * checked at once. Infinity and NaN are checked separately, because NaN never compares equal, not
 * even to itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/commands.h"
#include "command_line.h"

namespace qh::test {
namespace {

using Set = CostCapCommand::Set;

TEST(CostCapCommandLine, Decodes) {
  struct CostCapCase {
    std::vector<std::string> args;
    CostCapCommand record;
  };
  // Numbers accept an exponent and a leading plus, as in 1e2 giving 100.0, and an empty resume id
  // is kept as an empty string.
  const std::vector<CostCapCase> cases = {
      {{"cost-cap", "get"}, {CostCapCommand::Get{}}},
      {{"cost-cap", "set"}, {Set{std::nullopt, std::nullopt}}},
      {{"cost-cap", "set", "--session", "2.5"}, {Set{2.5, std::nullopt}}},
      {{"cost-cap", "set", "--day", "12.5"}, {Set{std::nullopt, 12.5}}},
      {{"cost-cap", "set", "--day", "1e2"}, {Set{std::nullopt, 100.0}}},
      {{"cost-cap", "set", "--day", "40", "--session", "+15"}, {Set{15.0, 40.0}}},
      // The tree takes any number; the handler decides what a cap may be.
      {{"cost-cap", "set", "--session=-3"}, {Set{-3.0, std::nullopt}}},
      {{"cost-cap", "set", "--session", "0"}, {Set{0.0, std::nullopt}}},
      {{"cost-cap", "resume", "abc"}, {CostCapCommand::Resume{"abc"}}},
      {{"cost-cap", "resume", ""}, {CostCapCommand::Resume{""}}},
  };
  // The last argument is printed so a failing case can be identified.
  for (const auto& c : cases) EXPECT_TRUE(maybe_decoded<CostCapCommand>(c.args) == c.record) << c.args.back();

  // inf and NaN both parse as doubles; std::isinf and std::isnan check them because NaN would fail
  // any equality test.
  auto inf = maybe_decoded<CostCapCommand>({"cost-cap", "set", "--session", "inf", "--day", "NaN"});
  ASSERT_TRUE(inf.has_value());
  auto* set = std::get_if<Set>(&inf->value);
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(set->session && set->day);
  EXPECT_TRUE(std::isinf(*set->session));
  EXPECT_TRUE(std::isnan(*set->day));
}

TEST(CostCapCommandLine, Refusals) {
  struct CostCapCase {
    std::vector<std::string> args;
    std::string message;
  };
  // Commas, currency signs and empty strings are not numbers, and a bare positional number given
  // to set is refused, since caps are given only by flag.
  const std::vector<CostCapCase> cases = {
      {{"cost-cap", "set", "--day", "ten"}, "invalid value 'ten' for '--day <DAY>'"},
      {{"cost-cap", "set", "--session", "1,5"}, "invalid value '1,5' for '--session <SESSION>'"},
      {{"cost-cap", "set", "--session", "$2"}, "invalid value '$2' for '--session <SESSION>'"},
      {{"cost-cap", "set", "--session", ""}, "invalid value '' for '--session <SESSION>'"},
      {{"cost-cap", "set", "--session"}, "a value is required for '--session <SESSION>'"},
      {{"cost-cap", "set", "--day", "1", "--day", "2"}, "the argument '--day <DAY>' cannot be used multiple times"},
      {{"cost-cap", "set", "5"}, "unexpected argument '5' found"},
      {{"cost-cap", "resume"}, "the following required arguments were not provided:\n  <SESSION>"},
      {{"cost-cap", "resume", "a", "b"}, "unexpected argument 'b' found"},
      {{"cost-cap", "get", "--session", "1"}, "unexpected argument '--session' found"},
      {{"cost-cap", "show"}, "unrecognized subcommand 'show'"},
  };
  for (const auto& c : cases) expect_usage_error(c.args, c.message);
}

TEST(CostCapCommandLine, Help) {
  // A bare group exits 2, with its about first and a row for each subcommand.
  const EarlyExit bare = stopped({"cost-cap"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.text.rfind("Configure the dollar cost caps and resume a capped session\n", 0), 0u) << bare.text;
  // The leading newline and indent, plus a trailing space, match a listing row rather than the
  // same word inside prose.
  for (const char* sub : {"\n  get ", "\n  set ", "\n  resume ", "\n  help "}) {
    EXPECT_NE(bare.text.find(sub), std::string::npos) << sub;
  }
  const std::string set = help_text({"cost-cap", "set", "-h"});
  // set -h opens with the one-line about, which explains that an omitted flag keeps its current
  // value.
  EXPECT_EQ(set.rfind("Set the per-session and/or per-day dollar cap. Provide either or both; an omitted flag keeps "
                      "its current (stored-or-default) value\n",
                      0),
            0u)
      << set;
  EXPECT_NE(set.find("--session <SESSION>"), std::string::npos);
  EXPECT_NE(set.find("--day <DAY>"), std::string::npos);
}

}  // namespace
}  // namespace qh::test
