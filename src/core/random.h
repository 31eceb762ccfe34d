#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qh {

// Bytes from the operating system's random source. Aborts the process with
// "could not retrieve random bytes for uuid: ..." when none can be had.
std::string random_bytes(size_t n);
// The same, but an error ("random source unavailable: ...") instead of an
// abort, for callers that have a message of their own for it.
Result<std::string> try_random_bytes(size_t n);
// Where a caller that can fail takes its random bytes from: try_random_bytes,
// unless a test puts a failing source in its place.
using RandomSource = Result<std::string> (*)(size_t n);
// A random version-4 UUID in lower-case hyphenated form.
std::string uuid_v4();
// The version-4 UUID made of 16 random bytes (version and variant bits set).
std::string uuid_v4_from_bytes(std::string raw16);
// Accepts the hyphenated form (any letter case), the 32-digit simple form and
// the braced or "urn:uuid:" forms; returns the canonical lower-case text.
Result<std::string> uuid_parse(std::string_view text);

}  // namespace qh
