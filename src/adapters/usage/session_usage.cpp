/*
 * Estimates a model's context window from its name, turns a token count into a percentage of that
 * window, and maps the percentage to a warning level. Any unknown input yields nullopt or Unknown.
 */
#include "adapters/usage/session_usage.h"

#include "core/text.h"

namespace qh {

std::string_view usage_level_name(UsageLevel level) {
  switch (level) {
    case UsageLevel::Ok: return "Ok";
    case UsageLevel::Warn70: return "Warn70";
    case UsageLevel::Warn90: return "Warn90";
    case UsageLevel::Unknown: return "Unknown";
  }
  return "Unknown";
}

UsageLevel usage_level_for_percent(std::optional<float> percent) {
  if (!percent) return UsageLevel::Unknown;
  // Exactly 90 gives Warn90 and exactly 70 gives Warn70.
  if (*percent >= 90.0f) return UsageLevel::Warn90;
  if (*percent >= 70.0f) return UsageLevel::Warn70;
  return UsageLevel::Ok;
}

std::optional<uint64_t> context_window_for_model(std::string_view model) {
  const std::string name = ascii_lower(model);
  const auto has = [&](std::string_view s) { return name.find(s) != std::string::npos; };
  // A Claude name containing "[1m]" gets 1,000,000 tokens; any other Claude name gets 200,000.
  if (has("claude")) return has("[1m]") ? 1'000'000 : 200'000;
  if (has("gpt-5") || has("codex")) return 272'000;
  return std::nullopt;
}

std::optional<float> context_percent_of(std::optional<uint64_t> tokens, std::optional<uint64_t> window) {
  // A zero window gives nullopt rather than a division by zero.
  if (!tokens || !window || *window == 0) return std::nullopt;
  return static_cast<float>(*tokens) / static_cast<float>(*window) * 100.0f;
}

}  // namespace qh
