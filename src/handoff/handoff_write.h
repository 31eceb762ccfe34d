#pragma once
// Installing a handoff file whole: private temporary file, then rename.

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace qh {

// Writes `text` to a private temporary file beside `target` (its extension
// replaced by a fresh UUID and ".tmp") and renames it over `target`, whose
// mode becomes 0600; missing directories are created 0700. The target is
// never left half written, and a failed write or rename leaves no temporary
// file behind. Failures: "could not write temporary handoff {temporary}" and
// "could not install handoff {target}".
Status write_handoff_atomically(const std::filesystem::path& target, std::string_view text);

}  // namespace qh
