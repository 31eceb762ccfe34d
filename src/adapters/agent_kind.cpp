/*
 * Turns AgentKind values into text by indexing kNames with the enumerator's numeric value, so
 * kNames must list the agents in the enumeration's order. Parsing goes the other way: an exact
 * scan of kAllAgents, and for typed input a lower-cased match that falls back to the extra
 * spellings table.
 */
#include "adapters/agent_kind.h"

#include <fmt/format.h>

#include "core/text.h"

namespace qh {

namespace {

struct AgentNames {
  std::string_view name;
  std::string_view debug;
};

constexpr AgentNames kNames[] = {
    {"claude", "Claude"}, {"codex", "Codex"},     {"opencode", "OpenCode"}, {"agy", "Agy"},
    {"pi", "Pi"},         {"goose", "Goose"},     {"copilot", "Copilot"},   {"muse", "Muse"},
    {"kilo", "Kilo"},     {"kimi", "Kimi"},       {"grok", "Grok"},         {"hermes", "Hermes"},
};

struct Spelling {
  std::string_view text;
  AgentKind kind;
};

constexpr Spelling kFurtherSpellings[] = {
    {"antigravity", AgentKind::Agy},  {"github-copilot", AgentKind::Copilot},
    {"kilocode", AgentKind::Kilo},    {"kilo-code", AgentKind::Kilo},
    {"kimi-code", AgentKind::Kimi},   {"grok-build", AgentKind::Grok},
};

}  // namespace

std::string_view agent_kind_name(AgentKind kind) { return kNames[static_cast<size_t>(kind)].name; }

std::string_view agent_kind_debug_name(AgentKind kind) { return kNames[static_cast<size_t>(kind)].debug; }

std::optional<AgentKind> agent_kind_from_name(std::string_view name) {
  for (AgentKind k : kAllAgents) {
    if (agent_kind_name(k) == name) return k;
  }
  return std::nullopt;
}

std::string agent_kind_names_joined() {
  std::string out;
  for (AgentKind k : kAllAgents) {
    if (!out.empty()) out += ", ";
    out += agent_kind_name(k);
  }
  return out;
}

// Lower-casing comes before both lookups, so "Claude" finds claude and "Kilo-Code" finds Kilo
// through the extra spellings; the error message repeats the text as the user typed it.
Result<AgentKind> agent_kind_parse(std::string_view text) {
  const std::string lowered = ascii_lower(text);
  if (auto k = agent_kind_from_name(lowered)) return *k;
  for (const auto& s : kFurtherSpellings) {
    if (s.text == lowered) return s.kind;
  }
  return AppError(fmt::format("unknown agent {}; expected {}", text, agent_kind_names_joined()));
}

}  // namespace qh
