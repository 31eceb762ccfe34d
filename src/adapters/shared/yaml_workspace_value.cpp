#include "adapters/shared/yaml_workspace_value.h"

#include "process_group/resolve_executable.h"

namespace qh {

namespace {

std::string_view trim_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_workspace_key(std::string_view key) {
  return key == "cwd" || key == "path" || key == "workspace" || key == "working_dir" ||
         key == "working-directory" || key == "working_directory";
}

}  // namespace

std::optional<std::string> yaml_workspace_value(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!is_workspace_key(trim_blanks(line.substr(0, colon)))) continue;
    return std::string(trim_quotes(trim_blanks(line.substr(colon + 1))));
  }
  return std::nullopt;
}

}  // namespace qh
