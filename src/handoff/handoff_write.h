#pragma once
// Installing a handoff file whole: private temporary file, then rename.

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace qh {

// Writes `text` to a private temporary file beside `target` (its extension
// replaced by a fresh UUID and ".tmp") and renames it over `target`, whose
// mode becomes 0600. The target is never left half written.
Status write_handoff_atomically(const std::filesystem::path& target, std::string_view text);

}  // namespace qh
