/*
 * Prices token usage in dollars per million tokens. price_for_model rereads the optional
 * prices.json in the data home on every call and matches the lowercased model name by substring.
 * Overrides are tried first, in file order, then the built-in table in its order. A missing or
 * unusable overrides file means the built-in prices apply alone, and only failures other than a
 * missing file are logged. cost_for_usage turns the token counts into dollars.
 */
#include "cost_cap/model_prices.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>

#include "core/files.h"
#include "core/text.h"
#include "json/strict_reader.h"
#include "logging/logging.h"

namespace qh {

namespace {

// A larger file fails to read, which leaves only the built-in prices in use.
constexpr size_t kMaxPricesBytes = 4 << 20;

struct BuiltInPrice {
  std::string_view model;
  ModelPrice price;
};

// More specific names come before the names they contain.
constexpr std::array<BuiltInPrice, 16> kBuiltInPrices = {{
    {"claude-fable-5-1", {10, 50, 0.25}},
    {"claude-fable-5", {10, 50, 1.0}},
    {"claude-opus-5", {5, 25, 0.5}},
    {"claude-opus-4-8", {5, 25, 0.5}},
    {"claude-opus-4-7", {5, 25, 0.5}},
    {"claude-opus-4-6", {5, 25, 0.5}},
    {"claude-opus-4-5", {5, 25, 0.5}},
    {"claude-opus-4", {15, 75, 1.5}},
    {"claude-sonnet-5", {2, 10, 0.2}},
    {"claude-sonnet-4-6", {3, 15, 0.3}},
    {"claude-sonnet-4-5", {3, 15, 0.3}},
    {"claude-sonnet-4", {3, 15, 0.3}},
    {"claude-haiku-4-5", {1, 5, 0.1}},
    {"claude-3-5-haiku", {0.8, 4, 0.08}},
    {"gpt-5-codex", {1.25, 10, 0.125}},
    {"gpt-5", {1.25, 10, 0.125}},
}};

// Every row needs all four keys; a single bad row makes the whole file unused, because the error
// is returned for the entire list.
Result<std::vector<PriceOverride>> read_overrides(const std::filesystem::path& path) {
  QH_TRY_ASSIGN(text, read_file_limited(path, kMaxPricesBytes, FinalLink::Follow));
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  if (!value.is_array()) return json_invalid_type(value, "a sequence");
  std::vector<PriceOverride> out;
  for (const auto& row : value) {
    QH_TRY_ASSIGN(reader, ObjectReader::open(row, "struct PriceOverride"));
    PriceOverride o;
    QH_TRY_ASSIGN(model, reader.required<std::string>("model"));
    QH_TRY_ASSIGN(input, reader.required<double>("input_per_mtok"));
    QH_TRY_ASSIGN(output, reader.required<double>("output_per_mtok"));
    QH_TRY_ASSIGN(cached, reader.required<double>("cached_per_mtok"));
    o.model = std::move(model);
    o.price = ModelPrice{input, output, cached};
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

std::filesystem::path price_overrides_path(const std::filesystem::path& data_home) { return data_home / "prices.json"; }

std::vector<PriceOverride> load_price_overrides(const std::filesystem::path& path) {
  auto rows = read_overrides(path);
  if (!rows.ok()) {
    if (rows.error().os_error() != ENOENT) {
      log_record(LogLevel::Debug,
                 fmt::format("price overrides in {} not used: {}", display_path(path), rows.error().to_string()));
    }
    return {};
  }
  return std::move(rows).value();
}

// The first substring match wins, with the override name lowercased too. For example, an override
// named "Large" matches any model whose name contains "large", ahead of every built-in entry.
std::optional<ModelPrice> price_for_model_with(std::string_view model, const std::vector<PriceOverride>& overrides) {
  const std::string name = ascii_lower(model);
  for (const PriceOverride& o : overrides) {
    if (name.find(ascii_lower(o.model)) != std::string::npos) return o.price;
  }
  // Table order matters: if a name came after a name it contains, the shorter name would match
  // first.
  for (const BuiltInPrice& row : kBuiltInPrices) {
    if (name.find(row.model) != std::string::npos) return row.price;
  }
  return std::nullopt;
}

std::optional<ModelPrice> price_for_model(const std::filesystem::path& data_home, std::string_view model) {
  return price_for_model_with(model, load_price_overrides(price_overrides_path(data_home)));
}

// Example: prices 3, 15 and 0.3 with 1,000,000 input, 200,000 output, 500,000 cache-read and 0
// cache-creation tokens give 3 + 3 + 0.15 = 6.15 dollars.
double cost_for_usage(const ModelPrice& price, const SessionUsage& usage) {
  // Codex counts its cached input inside its input count; charging both in
  // full would bill the cached part twice. Claude's counts are disjoint.
  uint64_t uncached = usage.input_tokens;
  // The subtraction is clamped at zero: 1000 input tokens with 1200 cache-read tokens leave 0
  // uncached.
  if (usage.agent == AgentKind::Codex) {
    uncached = usage.input_tokens > usage.cache_read_tokens ? usage.input_tokens - usage.cache_read_tokens : 0;
  }
  // Cache-creation tokens are billed at the input price.
  const double input = static_cast<double>(uncached) + static_cast<double>(usage.cache_creation_tokens);
  return price.input_per_mtok * input / 1'000'000.0 +
         price.output_per_mtok * static_cast<double>(usage.output_tokens) / 1'000'000.0 +
         price.cached_per_mtok * static_cast<double>(usage.cache_read_tokens) / 1'000'000.0;
}

}  // namespace qh
