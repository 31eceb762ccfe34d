#pragma once

#include <cstdint>
#include <string>

namespace qh {

// Wall-clock milliseconds since the Unix epoch, rounded down.
int64_t clock_now_ms();
// RFC 3339 UTC text ("2026-01-02T03:04:05Z", with ".mmmZ" when millis != 0
// and `with_millis`).
std::string rfc3339_utc_from_ms(int64_t ms, bool with_millis = false);

}  // namespace qh
