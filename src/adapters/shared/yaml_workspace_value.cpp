/*
 * Scans the text line by line and returns the trimmed, unquoted value of the first line whose key
 * names a working directory; nothing when no line does.
 */
#include "adapters/shared/yaml_workspace_value.h"

#include "core/text.h"
#include "process_group/resolve_executable.h"

namespace qh {

namespace {

bool is_workspace_key(std::string_view key) {
  return key == "cwd" || key == "path" || key == "workspace" || key == "working_dir" ||
         key == "working-directory" || key == "working_directory";
}

}  // namespace

std::optional<std::string> yaml_workspace_value(std::string_view text) {
  for (std::string_view line : text_lines(text)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!is_workspace_key(trim_ascii_space(line.substr(0, colon)))) continue;
    // Only the first colon splits the line, so "cwd: C:\x" yields "C:\x" with its later colon
    // kept.
    return std::string(trim_quotes(trim_ascii_space(line.substr(colon + 1))));
  }
  return std::nullopt;
}

}  // namespace qh
