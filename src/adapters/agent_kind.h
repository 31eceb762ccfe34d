#pragma once
// The twelve coding agents the program knows, in their fixed order. Every
// per-agent decision is a choice on this one enumeration.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qh {

enum class AgentKind : uint8_t {
  Claude, Codex, OpenCode, Agy, Pi, Goose, Copilot, Muse, Kilo, Kimi, Grok, Hermes,
};

inline constexpr std::array<AgentKind, 12> kAllAgents = {
    AgentKind::Claude, AgentKind::Codex,   AgentKind::OpenCode, AgentKind::Agy,
    AgentKind::Pi,     AgentKind::Goose,   AgentKind::Copilot,  AgentKind::Muse,
    AgentKind::Kilo,   AgentKind::Kimi,    AgentKind::Grok,     AgentKind::Hermes,
};

// The lower-case text name, written in messages, tables, JSON and stored records.
std::string_view agent_kind_name(AgentKind kind);
// The name written in diagnostics ("OpenCode").
std::string_view agent_kind_debug_name(AgentKind kind);
// Reads a stored or JSON name: exact and case-sensitive.
std::optional<AgentKind> agent_kind_from_name(std::string_view name);
// The twelve names joined by ", ".
std::string agent_kind_names_joined();
// The lenient parse of names people type: ASCII case ignored, with the further
// spellings antigravity, github-copilot, kilocode, kilo-code, kimi-code and
// grok-build. Fails with "unknown agent {text}; expected {names}".
Result<AgentKind> agent_kind_parse(std::string_view text);

}  // namespace qh
