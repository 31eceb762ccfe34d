#pragma once

#include <array>
#include <cstdint>

#include "adapters/agent_kind.h"

namespace qh {

// The agents the maintenance engine can drive.
enum class MaintProvider : uint8_t { Claude, Codex };

inline constexpr std::array<MaintProvider, 2> kAllMaintProviders = {MaintProvider::Claude, MaintProvider::Codex};

// The agent that serves a provider.
inline AgentKind maint_provider_agent(MaintProvider provider) {
  return provider == MaintProvider::Claude ? AgentKind::Claude : AgentKind::Codex;
}

}  // namespace qh
