#pragma once
// How a provider turn ended, and the built-in patterns that read a failed
// turn's output for the reason: billing, sign-in, model, outage, network.
// Usage limits are read by the limit detector, not here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qh {

enum class ProviderOutcomeKind : uint8_t {
  Completed,
  ProviderLimit,
  ProviderAuthentication,
  ProviderBilling,
  ProviderInvalidModel,
  ProviderOutage,
  Network,
  ProviderTimeout,
  Cancelled,
  ProviderInstallation,
  ProviderFailure,
};

// The category of a finished turn with what it carries: a message (every
// category but completed, provider_timeout and cancelled) and, for
// provider_limit, the reset time when known.
struct ProviderOutcome {
  ProviderOutcomeKind kind = ProviderOutcomeKind::Completed;
  std::string message;
  std::optional<uint64_t> resets_at_unix;

  bool operator==(const ProviderOutcome&) const = default;
};

// "completed", "provider_limit", ..., "provider_failure".
std::string_view provider_outcome_name(ProviderOutcomeKind kind);
// Exact, case-sensitive names.
std::optional<ProviderOutcomeKind> provider_outcome_from_name(std::string_view name);

// One built-in pattern set: the category it yields and its RE2 patterns in
// the order they are tried.
struct ProviderPatternSet {
  ProviderOutcomeKind category;
  std::span<const std::string_view> patterns;
};

// The five sets in the order they are consulted: billing, authentication,
// invalid model, outage, network.
std::span<const ProviderPatternSet> provider_pattern_sets();

struct ProviderFailureMatch {
  ProviderOutcomeKind category;
  // The whole matching text, trimmed, redacted, trimmed again and cut to 300
  // bytes with a marker.
  std::string detail;

  bool operator==(const ProviderFailureMatch&) const = default;
};

// A text as a turn's message: trimmed, redacted, trimmed again and cut to
// 300 bytes (at a character boundary) with the truncation marker.
std::string classification_excerpt(std::string_view text);

// Reads a failed turn's texts (in the order given) for a known reason. A set
// is consulted only when no earlier set matched any text; within a set the
// first text that any of its patterns matches decides. Nothing when no set
// matches.
std::optional<ProviderFailureMatch> classify_provider_failure(std::span<const std::string_view> texts);

}  // namespace qh
