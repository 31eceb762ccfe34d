#pragma once
// The one time rule for agents' timestamps: integers up to 9999999999 are
// seconds, larger ones milliseconds, negative ones the epoch; other texts are
// RFC 3339 date-times.

#include <cstdint>
#include <optional>
#include <string_view>

#include "adapters/session_ref.h"

namespace qh {

// The integer rule. An overflow turning seconds into milliseconds, or a
// negative count, gives the epoch.
SessionTime timestamp_from_integer(int64_t value);

// A whole-text signed 64-bit decimal integer by the integer rule, else an
// RFC 3339 date-time (parse_rfc3339; instants before the epoch give the
// epoch), else nothing.
std::optional<SessionTime> parse_timestamp_text(std::string_view text);

}  // namespace qh
