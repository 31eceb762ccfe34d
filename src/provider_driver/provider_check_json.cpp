/*
 * Writes probe results and maturity levels as JSON members through a JsonWriter.
 */
#include "provider_driver/provider_check_json.h"

namespace qh {

void provider_check_result_to_json(JsonWriter& w, std::string_view key,
                                   const std::optional<ProviderCheckResult>& result) {
  w.key(key);
  if (!result) {
    w.null();
    return;
  }
  w.begin_object().member("ok", result->ok).member("message", result->message).end_object();
}

void provider_maturity_name(JsonWriter& w, std::string_view key, ProviderMaturity maturity) {
  // Indexed by the enum's value, so the order must match ProviderMaturity's declaration.
  static constexpr std::string_view kNames[] = {"verified", "partial", "experimental", "unsupported"};
  w.member(key, kNames[static_cast<size_t>(maturity)]);
}

}  // namespace qh
