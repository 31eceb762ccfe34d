#pragma once
// What `update` does when a newer release exists and `--yes` is not given,
// from QUILLHART_UPDATE_MODE.

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace qh {

enum class UpdateMode : uint8_t {
  Notify,  // print the notice
  Prompt,  // ask on the terminal (the notice without one)
  Auto,    // install
};

// The variable's value (nothing when unset or not valid UTF-8), trimmed and
// compared exactly: empty or "notify", "prompt", "auto". Anything else fails
// with "QUILLHART_UPDATE_MODE must be notify, prompt or auto, not {}".
Result<UpdateMode> parse_update_mode(const std::optional<std::string>& value);

}  // namespace qh
