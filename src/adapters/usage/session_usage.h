#pragma once
// How much of a model's context window a native session fills, and how many
// tokens it has used so far.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/agent_kind.h"

namespace qh {

// Display names are the enumerator names.
enum class UsageLevel : uint8_t { Ok, Warn70, Warn90, Unknown };

std::string_view usage_level_name(UsageLevel level);
// Unknown without a percentage; Warn90 from 90, Warn70 from 70, else Ok.
UsageLevel usage_level_for_percent(std::optional<float> percent);

struct SessionUsage {
  AgentKind agent = AgentKind::Claude;
  std::string session_id;
  std::optional<std::string> model;          // the model the transcript last named
  std::optional<uint64_t> context_tokens;    // occupying the window at the last model call
  std::optional<uint64_t> context_window;
  std::optional<float> context_percent;      // context_tokens / context_window * 100
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cache_read_tokens = 0;      // Codex: cached input tokens
  uint64_t cache_creation_tokens = 0;  // Codex: always 0
  UsageLevel level = UsageLevel::Unknown;
};

// What the cost caps read of a session's usage: the same record.
using SessionTokenUsage = SessionUsage;

// The context window of a model, from its name (ASCII case ignored); nothing
// for a model the program does not know.
std::optional<uint64_t> context_window_for_model(std::string_view model);

// The percentage in 32-bit floating point, present only with a count and a
// non-zero window.
std::optional<float> context_percent_of(std::optional<uint64_t> tokens, std::optional<uint64_t> window);

}  // namespace qh
