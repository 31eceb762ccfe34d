#pragma once
// What a model costs per million tokens, and what a session has cost.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/usage/session_usage.h"

namespace qh {

// USD per million tokens.
struct ModelPrice {
  double input_per_mtok = 0;
  double output_per_mtok = 0;
  double cached_per_mtok = 0;

  bool operator==(const ModelPrice&) const = default;
};

// One row of `prices.json`: applies to every model whose name contains
// `model` (ASCII case ignored).
struct PriceOverride {
  std::string model;
  ModelPrice price;
};

// `prices.json` in the data home.
std::filesystem::path price_overrides_path(const std::filesystem::path& data_home);
// The overrides in file order; none when the file is missing, unreadable or
// invalid anywhere (one bad row discards the whole file).
std::vector<PriceOverride> load_price_overrides(const std::filesystem::path& path);

// The first override whose text the lower-cased name contains, else the
// first built-in row it contains, else nothing.
std::optional<ModelPrice> price_for_model_with(std::string_view model, const std::vector<PriceOverride>& overrides);
// The same with the overrides read from the data home.
std::optional<ModelPrice> price_for_model(const std::filesystem::path& data_home, std::string_view model);

// Input and cache-write tokens at the input price, output at the output
// price, cache reads at the cached price. A Codex session's input count
// includes its cached input, so only the uncached rest (never below 0) is
// charged at the input price.
double cost_for_usage(const ModelPrice& price, const SessionUsage& usage);

}  // namespace qh
