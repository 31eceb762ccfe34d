/*
 * Table tests for test_command_check_allowed, which decides whether a planned test command may
 * run, and for TestCommandWords, which splits a command into words. A verdict carries either the
 * accepted, trimmed command or a refusal message. The cases cover length counted in characters,
 * shell operators and white space other than blanks, the table of known runners and subcommands,
 * leading NAME=value assignments, and the recorded command, which admits exactly itself.
 */
#include "dot/plan/test_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qh {
namespace {

struct TestCommandCase {
  std::string command;
  // The project's recorded test command, or nullopt when none is recorded.
  std::optional<std::string> recorded;
  // The accepted command, or empty when refused.
  std::string accepted;
  // The refusal, or empty when accepted.
  std::string refusal;
};

// Outer white space is trimmed before any check: a blank command is refused as "empty command",
// and "  make check  " is accepted as "make check". Length is checked before operators: "make "
// plus 295 x's is exactly 300 characters and passes, while one more character is refused for
// length rather than for the ';'. The case built from two-byte characters is 590 bytes but 300
// characters, and it passes.
TEST(TestCommandCheckAllowed, Table) {
  // UTF-8 bytes of two space characters that are not blanks; sh does not split words at either of
  // them.
  const std::string nbsp = "\xC2\xA0";
  const std::string ideographic = "\xE3\x80\x80";
  const std::vector<TestCommandCase> cases = {
      {"", std::nullopt, "", "empty command"},
      {"   \t  ", std::nullopt, "", "empty command"},
      {"  make check  ", std::nullopt, "make check", ""},
      {"make " + std::string(295, 'x') + ";", std::nullopt, "", "longer than 300 characters"},
      {"make " + std::string(295, 'x'), std::nullopt, "make " + std::string(295, 'x'), ""},
      // 300 characters of which some take two bytes: counted as characters.
      {"make " + [] { std::string s; for (int i = 0; i < 295; ++i) s += "\xC3\xA9"; return s; }(), std::nullopt,
       "make " + [] { std::string s; for (int i = 0; i < 295; ++i) s += "\xC3\xA9"; return s; }(), ""},
      {"npm test && rm -rf /", std::nullopt, "", "contains the shell operator '&'"},
      {"go test | tee log", std::nullopt, "", "contains the shell operator '|'"},
      {"echo $HOME", std::nullopt, "", "contains the shell operator '$'"},
      {"go test ./... 2>err.txt", std::nullopt, "", "contains the shell operator '>'"},
      {"make check\\", std::nullopt, "", "contains the shell operator '\\\\'"},
      {"make `id`", std::nullopt, "", "contains the shell operator '`'"},
      {"make\tcheck", std::nullopt, "", "contains the shell operator '\\t'"},
      {"make check\nrm -rf /", std::nullopt, "", "contains the shell operator '\\n'"},
      {"make \x1b[31m", std::nullopt, "", "contains the shell operator '\\u{1b}'"},
      {"make \xC2\x85" "check", std::nullopt, "", "contains the shell operator '\\u{85}'"},
      {"make check\xC2\x85", std::nullopt, "make check", ""},
      // sh splits at blanks only: any other white space would let the word
      // reader and sh see different programs.
      {"A=x" + nbsp + "make touch ~/pwned", std::nullopt, "", "contains the shell operator '\\u{a0}'"},
      {"make" + ideographic + "check", std::nullopt, "", "contains the shell operator '\\u{3000}'"},
      {"dotnet test --no-build", std::nullopt, "dotnet test --no-build", ""},
      {"npm run-script test:unit", std::nullopt, "npm run-script test:unit", ""},
      {"go test -run TestTotal ./...", std::nullopt, "go test -run TestTotal ./...", ""},
      {"go fmt ./...", std::nullopt, "", "go fmt is not a test subcommand"},
      {"go fmt ./...", "go fmt ./...", "", "go fmt is not a test subcommand"},
      {"mvn", std::nullopt, "", "mvn  is not a test subcommand"},
      {"Make check", std::nullopt, "", "Make is not a well-known test runner and the command is not the recorded one"},
      {"Make check", " Make check ", "Make check", ""},
      {"./gradlew test", std::nullopt, "./gradlew test", ""},
      {"gradlew test", std::nullopt, "", "gradlew is not a well-known test runner and the command is not the recorded one"},
      {"bundle exec rspec", "bundle exec rspec", "bundle exec rspec", ""},
      {"bundle exec rspec", std::nullopt, "",
       "bundle is not a well-known test runner and the command is not the recorded one"},
      {"bundle exec rspec", "bundle exec  rspec", "",
       "bundle is not a well-known test runner and the command is not the recorded one"},
      // A recorded command admits itself only, whole: neither more words
      // after it nor fewer.
      {"./check.sh", "./check.sh", "./check.sh", ""},
      {"./check.sh --delete-everything", "./check.sh", "",
       "./check.sh is not a well-known test runner and the command is not the recorded one"},
      {"./check.sh", "./check.sh --fast", "",
       "./check.sh is not a well-known test runner and the command is not the recorded one"},
      {"./check.sh.bak", "./check.sh", "",
       "./check.sh.bak is not a well-known test runner and the command is not the recorded one"},
      {"FOO=1 BAR=2", std::nullopt, "", "no program to run"},
      {"FOO=1 pytest -q", std::nullopt, "FOO=1 pytest -q", ""},
      {"CI=1 go test ./...", std::nullopt, "CI=1 go test ./...", ""},
      {"CI=1 go CI=1", std::nullopt, "", "go CI=1 is not a test subcommand"},
      {"=x go test", std::nullopt, "", "=x is not a well-known test runner and the command is not the recorded one"},
      {"1A=x go test", std::nullopt, "", "1A=x is not a well-known test runner and the command is not the recorded one"},
      {"A-B=x make", std::nullopt, "", "A-B=x is not a well-known test runner and the command is not the recorded one"},
      {"pytest 'tests/a b.py' -k \"x or y\" ~/t #c *", std::nullopt, "pytest 'tests/a b.py' -k \"x or y\" ~/t #c *", ""},
  };
  // A word counts as a skipped assignment only if the text before '=' is not empty, does not start
  // with a digit and contains no '-'; otherwise the word is taken as the program and refused.
  // Words after the program are never skipped, so "CI=1 go CI=1" has CI=1 as its subcommand, and a
  // bare "mvn" reports an empty subcommand.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The recorded view points into the case's own string, which outlives the call.
    const TestCommandVerdict v =
        test_command_check_allowed(c.command, c.recorded ? std::optional<std::string_view>(*c.recorded) : std::nullopt);
    // An allowed verdict must carry both the accepted text and an empty refusal.
    if (c.refusal.empty()) {
      ASSERT_TRUE(v.allowed()) << v.refusal;
      EXPECT_EQ(*v.accepted, c.accepted);
      EXPECT_EQ(v.refusal, "");
    } else {
      EXPECT_FALSE(v.allowed());
      EXPECT_EQ(v.refusal, c.refusal);
    }
  }
}

// For each runner row there is one accepted command and, where the row limits subcommands, one
// refused one, so a row that goes missing or becomes wider fails here. Runners such as pytest,
// make, jest and just pass with any arguments or none.
TEST(TestCommandCheckAllowed, EveryRunnerRowDecides) {
  struct RunnerCase {
    std::string command;
    bool allowed;
  };
  const std::vector<RunnerCase> cases = {
      {"cargo nextest run", true}, {"cargo run", false},       {"bun run test", true},     {"bun x", false},
      {"npm t", true},             {"npm install", false},     {"pnpm t", true},           {"pnpm install", false},
      {"yarn vitest", true},       {"yarn add x", false},      {"deno lint", true},        {"deno run x", false},
      {"go vet ./...", true},      {"go run .", false},        {"mix compile", true},      {"mix deps.get", false},
      {"swift build", true},       {"swift run", false},       {"gradle check", true},     {"gradle run", false},
      {"mvn verify", true},        {"mvn deploy", false},      {"dotnet build", true},     {"dotnet run", false},
      {"zig build", true},         {"zig run x", false},       {"dart analyze", true},     {"dart run", false},
      {"flutter analyze", true},   {"flutter run", false},     {"pytest", true},           {"make", true},
      {"just anything", true},     {"xcodebuild -scheme A test", true}, {"jest", true},    {"vitest run", true},
      {"mocha", true},             {"rspec spec", true},       {"phpunit", true},          {"tsc --noEmit", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // No recorded command is given, so only the runner table decides.
    EXPECT_EQ(test_command_check_allowed(c.command, std::nullopt).allowed(), c.allowed);
  }
}

// Leading assignments are skipped, but an assignment after the program (A=3) comes back as an
// ordinary word. Repeated spaces and outer blanks yield no empty words.
TEST(TestCommandWords, SkipsAssignmentsOnlyBeforeTheProgram) {
  TestCommandWords words("  A=1 B_2=x go  test A=3 ");
  EXPECT_EQ(words.next(), "go");
  EXPECT_EQ(words.next(), "test");
  EXPECT_EQ(words.next(), "A=3");
  EXPECT_EQ(words.next(), std::nullopt);
  // A command made only of assignments yields no words at all, which matches the checker's "no
  // program to run" case.
  TestCommandWords only("A=1 B=2");
  EXPECT_EQ(only.next(), std::nullopt);
}

}  // namespace
}  // namespace qh
