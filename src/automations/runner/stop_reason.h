#pragma once
// How a bounded capture that did not end by itself is named in run records
// and results.

#include <optional>
#include <string_view>

#include "process_group/capture.h"

namespace qh {

// "timedOut", "outputLimit" or "cancelled"; nothing for a child that exited
// by itself.
std::optional<std::string_view> capture_stop_name(CaptureStop stop);

}  // namespace qh
