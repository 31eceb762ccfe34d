/*
 * Decides whether a test command may be handed to /bin/sh. test_command_check_allowed trims it,
 * refuses it when empty, too long or holding a character sh would read differently, then uses
 * TestCommandWords to step past leading NAME=value assignments to the program word and looks that
 * word up in kTestRunners. A runner with an empty subcommand list takes any arguments; otherwise
 * the next word must be one of its listed subcommands. A program missing from the table passes
 * only when the whole trimmed command equals the trimmed recorded one.
 */
#include "dot/plan/test_command.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "core/text.h"

namespace qh {

namespace {

struct TestRunner {
  // Compared for exact equality with the program word, so "./gradlew" and "gradlew" are different
  // programs.
  std::string_view program;
  // The subcommands allowed, separated by blanks; empty: every argument is
  // free.
  std::string_view subcommands;
};

// These bytes cover sh's pipe, redirection, substitution, grouping, background and separator
// characters; any one of them anywhere in the command refuses it.
constexpr std::string_view kTestCommandOperators = "$&();<>\\`{|}";

// Each program appears once, so the order of rows does not change any verdict. Rows with "" accept
// any arguments, so "make deploy" passes. A listed subcommand passes, as in "npm run lint", while
// "npm install" is refused.
constexpr TestRunner kTestRunners[] = {
    {"cargo", "test nextest check clippy build"},
    {"bun", "test run"},
    {"npm", "test t run run-script"},
    {"pnpm", "test t run"},
    {"yarn", "test run jest vitest"},
    {"deno", "test check task lint"},
    {"go", "test vet build"},
    {"mix", "test compile"},
    {"swift", "test build"},
    {"gradle", "test check build"},
    {"./gradlew", "test check build"},
    {"mvn", "test verify"},
    {"dotnet", "test build"},
    {"zig", "test build"},
    {"dart", "test analyze"},
    {"flutter", "test analyze"},
    {"pytest", ""},
    {"make", ""},
    {"just", ""},
    {"xcodebuild", ""},
    {"jest", ""},
    {"vitest", ""},
    {"mocha", ""},
    {"rspec", ""},
    {"phpunit", ""},
    {"tsc", ""},
};

// "NAME=value" with NAME of ASCII letters, digits and underscores, not
// starting with a digit.
bool test_command_is_assignment(std::string_view word) {
  // eq == 0 refuses "=x", which has an empty name. "CI=1" passes with name "CI"; "1A=x" fails on
  // its leading digit and "a-b=c" fails on '-'.
  const size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  const std::string_view name = word.substr(0, eq);
  if (name.front() >= '0' && name.front() <= '9') return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The first character /bin/sh would treat differently from how the word
// reader below does: a shell operator, a control character, or white space
// other than blank (the reader splits there, sh does not, so "A=x\u{a0}make
// touch ~/x" would be judged as make while sh runs touch).
std::optional<std::string_view> test_command_refused_char(std::string_view s) {
  // Steps by UTF-8 character rather than by byte, so a multi-byte space such as U+00A0 is compared
  // as one code point. An invalid sequence is stepped over by c.size without being judged.
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = utf8_char_at(s, i);
    const std::string_view bytes = s.substr(i, c.size);
    i += c.size;
    if (!c.valid) continue;
    const char32_t cp = c.code_point;
    // The operator table is ASCII, so only code points below 0x80 are cast to char; without that
    // bound U+0124 would truncate to 0x24, which is '$'.
    const bool op = cp < 0x80 && kTestCommandOperators.find(static_cast<char>(cp)) != std::string_view::npos;
    // Returns the offending character's bytes so the refusal can quote it. The plain blank is
    // exempt because the word reader and sh both split there.
    if (op || is_control_code(cp) || (cp != ' ' && is_unicode_space(cp))) return bytes;
  }
  return std::nullopt;
}

// A refusal carries no command, so allowed() is false.
TestCommandVerdict test_command_refuse(std::string reason) { return TestCommandVerdict{std::nullopt, std::move(reason)}; }

}  // namespace

// Splits at any Unicode white space and consumes rest_ as it goes. An invalid byte counts as a
// word character in both loops, so it ends the space skip and stays inside a word. For example,
// rest_ "  CI=1 make" yields "CI=1" and leaves " make".
std::optional<std::string_view> TestCommandWords::next_raw() {
  // Skip white space, then take the run up to the next white space.
  size_t i = 0;
  while (i < rest_.size()) {
    const Utf8Char c = utf8_char_at(rest_, i);
    if (!c.valid || !is_unicode_space(c.code_point)) break;
    i += c.size;
  }
  rest_.remove_prefix(i);
  // Only white space remained; rest_ is now empty, so every later call also returns nothing.
  if (rest_.empty()) return std::nullopt;
  size_t end = 0;
  while (end < rest_.size()) {
    const Utf8Char c = utf8_char_at(rest_, end);
    if (c.valid && is_unicode_space(c.code_point)) break;
    end += c.size;
  }
  const std::string_view word = rest_.substr(0, end);
  rest_.remove_prefix(end);
  return word;
}

// Assignments are skipped only before the program word. Once any word has been returned,
// program_found_ makes each later word come back as it stands, so "make CI=1" yields "make" and
// then "CI=1".
std::optional<std::string_view> TestCommandWords::next() {
  while (true) {
    const auto word = next_raw();
    if (!word || program_found_ || !test_command_is_assignment(*word)) {
      if (word) program_found_ = true;
      return word;
    }
  }
}

TestCommandVerdict test_command_check_allowed(std::string_view command, std::optional<std::string_view> recorded) {
  const std::string_view trimmed = trim(command);
  if (trimmed.empty()) return test_command_refuse("empty command");
  // Counted in characters of the trimmed text, not in bytes, so 300 multi-byte characters still
  // pass.
  if (utf8_char_count(trimmed) > kTestCommandMaxChars) {
    return test_command_refuse(fmt::format("longer than {} characters", kTestCommandMaxChars));
  }
  // Checked on the whole trimmed text before splitting, so an operator inside an assignment or an
  // argument refuses the command too.
  if (const auto bad = test_command_refused_char(trimmed)) {
    return test_command_refuse(fmt::format("contains the shell operator {}", debug_quoted_char(*bad)));
  }
  TestCommandWords words(trimmed);
  const auto program = words.next();
  if (!program) return test_command_refuse("no program to run");
  // The accepted command is the whole trimmed text, leading assignments included: "  CI=1 cargo
  // test " runs as "CI=1 cargo test".
  const TestCommandVerdict accept{std::string(trimmed), {}};
  for (const TestRunner& runner : kTestRunners) {
    if (runner.program != *program) continue;
    if (runner.subcommands.empty()) return accept;
    // The subcommand is simply the word after the program. A missing word becomes empty, which no
    // listed subcommand equals, so a bare "cargo" is refused.
    const std::string_view sub = words.next().value_or(std::string_view{});
    for (const std::string_view allowed : split_ascii_whitespace(runner.subcommands)) {
      if (allowed == sub) return accept;
    }
    // A known runner with another subcommand returns here, before the recorded command below is
    // ever compared.
    return test_command_refuse(fmt::format("{} {} is not a test subcommand", *program, sub));
  }
  // The comparison is exact text equality after trimming both. A recorded "./run-tests.sh" admits
  // "  ./run-tests.sh" but not "./run-tests.sh -v".
  if (recorded && trim(*recorded) == trimmed) return accept;
  return test_command_refuse(
      fmt::format("{} is not a well-known test runner and the command is not the recorded one", *program));
}

}  // namespace qh
