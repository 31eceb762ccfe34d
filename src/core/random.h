#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qh {

// Bytes from the operating system's random source. Aborts the process with
// "could not retrieve random bytes for uuid: ..." when none can be had.
std::string random_bytes(size_t n);
// A random version-4 UUID in lower-case hyphenated form.
std::string uuid_v4();
// Accepts the hyphenated form (any letter case), the 32-digit simple form and
// the braced or "urn:uuid:" forms; returns the canonical lower-case text.
Result<std::string> uuid_parse(std::string_view text);

}  // namespace qh
