#pragma once

#include <cstdint>

namespace qh {

// Which dollar cap paused a session.
enum class CapKind : uint8_t { SessionCap, DayCap };

}  // namespace qh
