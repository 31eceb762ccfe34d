/*
 * Names the turn outcome kinds and classifies a failed turn's output with regular-expression sets.
 * Five pattern arrays are paired with categories in kSets. compiled_sets compiles each array once,
 * on first use, into a PatternList at the same index as its kSets entry. classify_provider_failure
 * walks the sets in the outer loop and the texts in the inner loop, so set order is priority.
 * classification_excerpt shapes the matching text into the returned detail.
 */
#include "provider_driver/outcome.h"

#include <array>
#include <memory>
#include <vector>

#include "base/never_destroyed.h"
#include "core/pattern_list.h"
#include "core/text.h"
#include "redact/redact.h"

namespace qh {

namespace {

constexpr size_t kDetailMaxBytes = 300;

// Indexed by the enum's value, so these eleven names must keep ProviderOutcomeKind's declaration
// order and count.
constexpr std::string_view kOutcomeNames[] = {
    "completed",       "provider_limit", "provider_authentication", "provider_billing",
    "provider_invalid_model", "provider_outage", "network",        "provider_timeout",
    "cancelled",       "provider_installation", "provider_failure",
};

// Billing is consulted first, so a text saying both "credit balance is too low" and
// "authentication failed" is classified as billing.
constexpr std::string_view kBilling[] = {
    R"((?i)credit balance is too low)",
    R"((?i)insufficient (?:credits?|balance|funds))",
    R"((?i)\bpayment required\b)",
    R"((?i)\bbilling (?:issue|error|hard limit|details)\b)",
};

constexpr std::string_view kAuthentication[] = {
    R"((?i)\bnot logged in\b)",
    R"((?i)\binvalid api key\b)",
    R"((?i)please run /login)",
    R"((?i)\b(?:log|sign) ?in again\b)",
    R"((?i)\bauthentication(?:_error| failed| required)\b)",
    R"((?i)\b(?:oauth |access |refresh )?token (?:has )?(?:expired|been revoked|is invalid)\b)",
    R"((?i)refresh token (?:was )?already used)",
    R"((?i)\b401\b[\s:-]*unauthorized\b)",
};

constexpr std::string_view kInvalidModel[] = {
    R"((?i)\b(?:invalid|unknown|unsupported) model\b)",
    R"((?i)\bmodel[_ ]not[_ ]found\b)",
    R"((?i)issue with the selected model)",
    R"((?i)\bmodel\b.{0,80}\b(?:does not exist|is not supported|not available)\b)",
    R"((?i)do(?:es)? not have access to (?:the )?model)",
};

// A bare 529 standing as a word anywhere counts as an outage, as does any 5xx status that follows
// "api error".
constexpr std::string_view kOutage[] = {
    R"((?i)\b529\b)",
    R"((?i)\boverloaded(?:_error)?\b)",
    R"((?i)\b(?:internal server error|bad gateway|service unavailable|gateway timeout)\b)",
    R"((?i)\bapi error:?\s*5\d\d\b)",
};

// The errno-style names match case-sensitively; every other pattern here uses (?i).
constexpr std::string_view kNetwork[] = {
    R"(\b(?:ENOTFOUND|ECONNREFUSED|ECONNRESET|ETIMEDOUT|EAI_AGAIN|ENETUNREACH)\b)",
    R"((?i)getaddrinfo|could not resolve host|name resolution failed)",
    R"((?i)\bconnection (?:error|refused|reset|closed|timed out)\b)",
    R"((?i)\bnetwork (?:error|is unreachable)\b)",
    R"((?i)stream disconnected before completion)",
    R"((?i)error sending request)",
    R"((?i)\bfailed to connect\b)",
};

// Order here is priority: a text matching both an outage pattern and a network pattern yields
// ProviderOutage.
constexpr ProviderPatternSet kSets[] = {
    {ProviderOutcomeKind::ProviderBilling, kBilling},
    {ProviderOutcomeKind::ProviderAuthentication, kAuthentication},
    {ProviderOutcomeKind::ProviderInvalidModel, kInvalidModel},
    {ProviderOutcomeKind::ProviderOutage, kOutage},
    {ProviderOutcomeKind::Network, kNetwork},
};

using CompiledSets = std::array<std::unique_ptr<PatternList>, std::size(kSets)>;

// Built on the first call; a function-local static is initialized once, even when callers race.
const CompiledSets& compiled_sets() {
  static const NeverDestroyed<CompiledSets> sets([] {
    CompiledSets out;
    for (size_t i = 0; i < std::size(kSets); ++i) {
      const auto& patterns = kSets[i].patterns;
      // PatternList takes a vector, so each span is copied into one; out[i] always corresponds to
      // kSets[i].
      out[i] = std::make_unique<PatternList>(std::vector<std::string_view>(patterns.begin(), patterns.end()));
    }
    return out;
  }());
  return *sets;
}

}  // namespace

std::string classification_excerpt(std::string_view text) {
  // utf8_lossy runs first, so redaction and the byte cut both work on valid UTF-8.
  const std::string redacted = redact_secrets(trim(utf8_lossy(text))).text;
  return truncate_with_marker(trim(redacted), kDetailMaxBytes);
}

// No bounds check: kind must be one of the eleven enumerators.
std::string_view provider_outcome_name(ProviderOutcomeKind kind) { return kOutcomeNames[static_cast<size_t>(kind)]; }

std::optional<ProviderOutcomeKind> provider_outcome_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(kOutcomeNames); ++i) {
    // The position found is cast back to the enum, which relies on kOutcomeNames matching the enum
    // order.
    if (kOutcomeNames[i] == name) return static_cast<ProviderOutcomeKind>(i);
  }
  return std::nullopt;
}

std::span<const ProviderPatternSet> provider_pattern_sets() { return kSets; }

std::optional<ProviderFailureMatch> classify_provider_failure(std::span<const std::string_view> texts) {
  const CompiledSets& sets = compiled_sets();
  // For texts {"network error", "invalid api key"}, the result is ProviderAuthentication with the
  // second text as detail, because authentication (index 1) is tried on every text before network
  // (index 4).
  for (size_t i = 0; i < sets.size(); ++i) {
    for (std::string_view text : texts) {
      if (sets[i]->first_match(text)) return ProviderFailureMatch{kSets[i].category, classification_excerpt(text)};
    }
  }
  return std::nullopt;
}

}  // namespace qh
