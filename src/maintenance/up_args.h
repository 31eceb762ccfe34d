#pragma once

#include <optional>
#include <string>

namespace qh {

// `quillhart up`: the enrolled repository (`owner/name`) to verify, if any.
struct UpArgs {
  std::optional<std::string> repo;
};

}  // namespace qh
