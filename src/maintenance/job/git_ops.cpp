#include "maintenance/job/git_ops.h"

#include "core/text.h"

namespace qh {

namespace {

std::string porcelain_path(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

Result<std::vector<std::string>> git_status_porcelain_paths(std::string_view line) {
  if (line.size() < 4) return AppError("broken git status");
  for (size_t i = 0; i < 3; ++i) {
    if (static_cast<unsigned char>(line[i]) > 0x7F) return AppError("broken git status");
  }
  const std::string_view rest = line.substr(3);
  const size_t arrow = rest.find(" -> ");
  if (arrow == std::string_view::npos) return std::vector<std::string>{porcelain_path(rest)};
  return std::vector<std::string>{porcelain_path(rest.substr(0, arrow)), porcelain_path(rest.substr(arrow + 4))};
}

}  // namespace qh
