/*
 * Checks model pricing in three parts. A built-in table is matched by case-insensitive containment
 * in the model name, and user overrides read from `prices.json` in the data home are consulted
 * before it. The overrides file is dropped whole when any row fails to parse. Cost comes from
 * token counts at per-million-token input, output and cached prices, with cached input counted
 * differently for `AgentKind::Codex` and `AgentKind::Claude`.
 */
#include "cost_cap/model_prices.h"

#include <gtest/gtest.h>

#include "core/data_home.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

TEST(ModelPrices, BuiltInRowsByContainment) {
  // Prices are per million tokens: input, output, cached. Matching ignores case, version parts of
  // a name can pick different rows, and a name with no row has no price.
  const std::pair<std::string_view, std::optional<ModelPrice>> cases[] = {
      {"CLAUDE-SONNET-4-5-20250929", ModelPrice{3, 15, 0.3}},
      {"claude-opus-4-8", ModelPrice{5, 25, 0.5}},
      {"claude-opus-4-1-20250805", ModelPrice{15, 75, 1.5}},
      {"claude-fable-5-1", ModelPrice{10, 50, 0.25}},
      {"claude-fable-5-0", ModelPrice{10, 50, 1.0}},
      {"claude-3-5-haiku-latest", ModelPrice{0.8, 4, 0.08}},
      {"gpt-5-codex", ModelPrice{1.25, 10, 0.125}},
      {"gpt-5.1-codex", ModelPrice{1.25, 10, 0.125}},
      {"o3", std::nullopt},
  };
  // An empty override list leaves only the built-in table.
  for (const auto& [model, price] : cases) EXPECT_EQ(price_for_model_with(model, {}), price) << model;
}

TEST(ModelPrices, OverridesComeFirstAndAnEmptyTextMatchesEverything) {
  // The upper-case override text still matches a lower-case name; a name it does not contain falls
  // through to the built-in row.
  const std::vector<PriceOverride> opus = {{"OPUS", {1, 2, 0.1}}};
  EXPECT_EQ(price_for_model_with("claude-opus-4-8", opus), (ModelPrice{1, 2, 0.1}));
  EXPECT_EQ(price_for_model_with("claude-sonnet-4", opus), (ModelPrice{3, 15, 0.3}));
  // An empty text is contained in every name, so it prices even a model the table lacks.
  const std::vector<PriceOverride> any = {{"", {7, 8, 9}}};
  EXPECT_EQ(price_for_model_with("o3", any), (ModelPrice{7, 8, 9}));
}

TEST(ModelPrices, OverridesFileIsReadFromTheDataHomeOrIgnoredWhole) {
  test::TempDir tmp;
  // Points the data home at the temporary folder, so the overrides file is read from there.
  test::ScopedEnv home("QUILLHART_HOME", tmp.path().string());
  tmp.write("prices.json",
            R"([{"model":"opus","input_per_mtok":1,"output_per_mtok":2,"cached_per_mtok":0.1}])");
  EXPECT_EQ(price_for_model(quillhart_home_dir(), "claude-opus-4-8"), (ModelPrice{1, 2, 0.1}));

  // One row lacking a key discards the whole file.
  tmp.write("prices.json", R"([{"model":"opus","input_per_mtok":1,"output_per_mtok":2,"cached_per_mtok":0.1},
                              {"model":"sonnet","input_per_mtok":1,"output_per_mtok":2}])");
  // The second row lacks `cached_per_mtok`, so no override survives, not even the valid first row.
  EXPECT_TRUE(load_price_overrides(price_overrides_path(quillhart_home_dir())).empty());
  EXPECT_EQ(price_for_model(quillhart_home_dir(), "claude-opus-4-8"), (ModelPrice{5, 25, 0.5}));

  // An unparseable file also falls back to the built-in row instead of failing.
  tmp.write("prices.json", "not json");
  EXPECT_EQ(price_for_model(quillhart_home_dir(), "claude-opus-4-8"), (ModelPrice{5, 25, 0.5}));
}

TEST(ModelPrices, CostFormula) {
  SessionUsage u;
  u.input_tokens = 1'000'000;
  u.output_tokens = 100'000;
  u.cache_read_tokens = 2'000'000;
  // Worked cost: 1M input × 3 = 3, 0.1M output × 15 = 1.5, 2M cached × 0.3 = 0.6, total 5.1.
  EXPECT_DOUBLE_EQ(cost_for_usage({3, 15, 0.3}, u), 5.1);
  // Cache writes are charged at the input price.
  u = SessionUsage{};
  u.cache_creation_tokens = 2'000'000;
  // 2M cache writes × 3 = 6.0.
  EXPECT_DOUBLE_EQ(cost_for_usage({3, 15, 0.3}, u), 6.0);
}

// Codex's cached input is part of its input count.
TEST(ModelPrices, CodexCachedInputIsChargedOnlyAtTheCachedPrice) {
  const ModelPrice gpt5_codex{1.25, 10, 0.125};
  struct ModelPricesCase {
    uint64_t input, cached, output;
    double cost;
  };
  // First case: uncached 100k × 1.25 = 0.125, cached 900k × 0.125 = 0.1125, output 10k × 10 = 0.1,
  // all per million.
  const ModelPricesCase cases[] = {
      {1'000'000, 900'000, 10'000, 0.125 + 0.1125 + 0.1},
      {1'000'000, 0, 0, 1.25},
      {1'000'000, 1'000'000, 0, 0.125},
      {100, 1'000'000, 0, 0.125},  // more cached than input: nothing uncached
  };
  for (const ModelPricesCase& c : cases) {
    SessionUsage u;
    u.agent = AgentKind::Codex;
    u.input_tokens = c.input;
    u.cache_read_tokens = c.cached;
    u.output_tokens = c.output;
    EXPECT_NEAR(cost_for_usage(gpt5_codex, u), c.cost, 1e-12) << c.input << " " << c.cached;
    // The same counts from Claude are disjoint and charged in full.
    u.agent = AgentKind::Claude;
    // For `AgentKind::Claude`, input and cached counts are separate, and both are charged in full.
    EXPECT_NEAR(cost_for_usage(gpt5_codex, u), (c.input * 1.25 + c.cached * 0.125 + c.output * 10) / 1e6, 1e-12);
  }
}

}  // namespace
}  // namespace qh
