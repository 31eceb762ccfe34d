#pragma once

#include <array>
#include <cstdint>

namespace qh {

// The agents the maintenance engine can drive.
enum class MaintProvider : uint8_t { Claude, Codex };

inline constexpr std::array<MaintProvider, 2> kAllMaintProviders = {MaintProvider::Claude, MaintProvider::Codex};

}  // namespace qh
