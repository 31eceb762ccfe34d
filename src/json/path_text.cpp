/*
 * Gives a path's native bytes as text only when they are valid UTF-8.
 */
#include "json/path_text.h"

#include "core/text.h"

namespace qh {

Result<std::string> path_to_json_text(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) return AppError("path contains invalid UTF-8 characters");
  return path.native();
}

}  // namespace qh
