#include "cost_cap/cost_cap_config.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

TEST(CostCapConfig, StoredCapsOrDefaults) {
  test::TempDir tmp;
  test::ScopedEnv home("QUILLHART_HOME", tmp.path().string());
  EXPECT_EQ(cost_cap_config_path(), tmp.path() / "cost_cap.json");

  const std::pair<std::string_view, std::pair<double, double>> cases[] = {
      {R"({"session_cap_usd": 5, "day_cap_usd": 12.5})", {5, 12.5}},
      {R"({"session_cap_usd": 5})", {15, 40}},
      {R"({"session_cap_usd": "5", "day_cap_usd": 1})", {15, 40}},
      {R"([5, 12])", {15, 40}},
      {"{", {15, 40}},
  };
  for (const auto& [text, caps] : cases) {
    tmp.write("cost_cap.json", text);
    test::LogCapture log;
    const CapConfig c = cost_cap_config_load(cost_cap_config_path());
    EXPECT_EQ(c.session_cap_usd, caps.first) << text;
    EXPECT_EQ(c.day_cap_usd, caps.second) << text;
    // A file that is not used says why; one that is used says nothing.
    const bool used = caps.second == 12.5;
    EXPECT_EQ(log.debug_records().size(), used ? 0u : 1u) << text << "\n" << log.dump();
    EXPECT_EQ(log.count_with({display_path(cost_cap_config_path())}), used ? 0u : 1u) << log.dump();
  }
  std::filesystem::remove(tmp / "cost_cap.json");
  test::LogCapture log;
  const CapConfig missing = cost_cap_config_load(cost_cap_config_path());
  EXPECT_EQ(missing.session_cap_usd, 15.0);
  EXPECT_EQ(missing.day_cap_usd, 40.0);
  // No file is the ordinary case, not a failure.
  EXPECT_EQ(log.debug_records().size(), 0u) << log.dump();
}

}  // namespace
}  // namespace qh
