#pragma once
// One line for a remote shell that changes into a directory and replaces
// itself with a program (the line ssh hands to the remote login shell).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh {

// "cd '<dir>' && " when `dir` is given and not empty, then "exec " and the
// program text with surrounding white space trimmed, as it is (the user
// configured it as shell text, so it is not quoted), then for each argument
// a blank and the argument single-quoted (shell_single_quote_always).
std::string shell_command_cd_exec(const std::optional<std::string>& dir, std::string_view program,
                                  const std::vector<std::string>& args);

}  // namespace qh
