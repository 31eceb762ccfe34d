#pragma once
// The update line of `doctor`, from the record of the last release check.

#include <optional>
#include <string>
#include <string_view>

#include "adapters/session_ref.h"
#include "update/update_status.h"

namespace qh {

// "never checked (...)" without a record; for a record made by this
// version, "quillhart {latest} is available (checked {age}); ..." or "up to
// date with the {channel} channel (checked {age})"; for one made by another
// version, "last check ({age}) was made by quillhart {current}; ...".
std::string doctor_update_text(const std::optional<UpdateStatus>& status, std::string_view own_version,
                               const SessionTime& now);

}  // namespace qh
