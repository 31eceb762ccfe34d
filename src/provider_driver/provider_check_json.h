#pragma once

#include <optional>
#include <string_view>

#include "json/writer.h"
#include "provider_driver/provider_check.h"

namespace qh {

// Writes `key` with the probe's result, or null when the probe did not run.
void provider_check_result_to_json(JsonWriter& w, std::string_view key,
                                   const std::optional<ProviderCheckResult>& result);
// Writes `key` with the maturity's name.
void provider_maturity_name(JsonWriter& w, std::string_view key, ProviderMaturity maturity);

}  // namespace qh
