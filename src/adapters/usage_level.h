#pragma once

#include <cstdint>

namespace qh {

// How full the context window of an agent's latest session is.
enum class UsageLevel : uint8_t { Ok, Warn70, Warn90, Unknown };

}  // namespace qh
