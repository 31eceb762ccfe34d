#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qh {

// The reset time a limit line names, in Unix seconds, read at `now_unix`:
// - a Unix stamp after a vertical bar ("| 1767225600"; 13 digits are taken
//   as milliseconds);
// - else a clock time after "reset" or "resets" ("resets 5pm", "resets at
//   17:30"), the next such time in the local time zone: today when it is
//   still ahead, else tomorrow (86,400 seconds later). A time the local
//   clock skips or shows twice, an hour or minute out of range, or digits
//   that begin a date ("resets 2025-07-01", "resets 7/1") name none.
std::optional<uint64_t> limit_reset_time(std::string_view text, uint64_t now_unix);

}  // namespace qh
