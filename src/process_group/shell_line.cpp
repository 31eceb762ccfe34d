/*
 * Builds the command line for a remote shell: an optional cd, then exec of the program with each
 * argument single-quoted.
 */
#include "process_group/shell_line.h"

#include "core/text.h"
#include "process_group/resolve_executable.h"

namespace qh {

std::string shell_command_cd_exec(const std::optional<std::string>& dir, std::string_view program,
                                  const std::vector<std::string>& args) {
  std::string line;
  // Example: dir "/srv/a b", program " tool ", args ["x y"] gives cd '/srv/a b' && exec tool 'x
  // y'.
  if (dir && !dir->empty()) line = "cd " + shell_single_quote_always(*dir) + " && ";
  line += "exec ";
  line += trim(program);
  for (const auto& a : args) {
    line += ' ';
    line += shell_single_quote_always(a);
  }
  return line;
}

}  // namespace qh
