#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace qh {

// A path as JSON text; a path that is not UTF-8 cannot be written
// ("path contains invalid UTF-8 characters").
Result<std::string> path_to_json_text(const std::filesystem::path& path);

}  // namespace qh
