#pragma once
// The decoded `quillhart open [PATH]` command line (also plain `quillhart`).

#include <filesystem>
#include <optional>

namespace qh {

struct OpenArgs {
  std::optional<std::filesystem::path> path;  // as typed; none means the current directory
};

}  // namespace qh
