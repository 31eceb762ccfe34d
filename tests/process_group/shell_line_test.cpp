/*
 * Checks shell_command_cd_exec, which builds one shell line: an optional cd into the single-quoted
 * directory, then exec of the trimmed program text, followed by each argument single-quoted.
 */
#include "process_group/shell_line.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(ShellLine, DirectoryProgramAndQuotedArguments) {
  struct ShellLineCase {
    std::optional<std::string> dir;
    std::string program;
    std::vector<std::string> args;
    std::string line;
  };
  // An empty directory counts as none, so no cd appears; every argument is quoted, even an empty
  // one or one holding $, so the shell never expands it.
  const ShellLineCase cases[] = {
      {std::nullopt, "hermes", {}, "exec hermes"},
      {std::string(), "hermes", {}, "exec hermes"},
      {std::string("/srv/my app"), "hermes", {}, "cd '/srv/my app' && exec hermes"},
      {std::string("/srv/my app"), "hermes", {"--resume", "I"}, "cd '/srv/my app' && exec hermes '--resume' 'I'"},
      {std::string("/srv/it's"), "hermes", {}, "cd '/srv/it'\\''s' && exec hermes"},
      // The program is shell text of the user's: trimmed, never quoted.
      {std::nullopt, "  ~/bin/hermes --profile x \n", {"chat"}, "exec ~/bin/hermes --profile x 'chat'"},
      {std::nullopt, "hermes", {"a b", "", "$HOME", "it's"}, "exec hermes 'a b' '' '$HOME' 'it'\\''s'"},
  };
  for (const ShellLineCase& c : cases) {
    EXPECT_EQ(shell_command_cd_exec(c.dir, c.program, c.args), c.line) << c.program;
  }
}

}  // namespace
}  // namespace qh
