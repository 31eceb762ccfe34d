#pragma once

#include <optional>
#include <string>

namespace qh {

// `quillhart update`.
struct UpdateArgs {
  bool check = false;                   // only check, change nothing
  bool json = false;                    // with `check`: the result as JSON
  bool yes = false;                     // install without asking
  bool rollback = false;                // switch back to the previous version
  bool force = false;                   // replace the binary even while a maintenance job runs
  std::optional<std::string> base_url;  // none: the update command chooses the release source
};

}  // namespace qh
