#pragma once

#include <cstdint>

namespace qh {

// The agents the maintenance engine can drive.
enum class MaintProvider : uint8_t { Claude, Codex };

}  // namespace qh
