#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qh {

// The working directory named in a small YAML-like file: the value of the
// first line whose key (before the first ":", blanks trimmed) is one of
// cwd, path, workspace, working_dir, working-directory, working_directory;
// blanks and surrounding quotes removed. Not a YAML parser.
std::optional<std::string> yaml_workspace_value(std::string_view text);

}  // namespace qh
