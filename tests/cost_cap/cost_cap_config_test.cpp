/*
 * Tests where the cost cap config lives (cost_cap.json directly under the home directory) and how
 * cost_cap_config_load reports it. Loading always returns caps plus an optional warning. Any
 * unusable file gives the $15 and $40 defaults with a warning that begins "ignoring <path>, using
 * the default caps: " and ends with the reason.
 */
#include "cost_cap/cost_cap_config.h"

#include <gtest/gtest.h>

#include "core/data_home.h"
#include "core/text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

TEST(CostCapConfig, StoredCapsOrDefaultsWithTheReason) {
  test::TempDir tmp;
  test::ScopedEnv home("QUILLHART_HOME", tmp.path().string());
  EXPECT_EQ(cost_cap_config_path(quillhart_home_dir()), tmp.path() / "cost_cap.json");
  const std::string ignoring = "ignoring " + (tmp / "cost_cap.json").string() + ", using the default caps: ";

  struct CostCapConfigCase {
    std::string_view text;
    std::pair<double, double> caps;
    std::string_view reason;  // empty: no warning
  };
  // Both fields are required. A file with one field, a string value, a top-level array or
  // truncated JSON is rejected whole: the defaults are used and no partial value is kept.
  const CostCapConfigCase cases[] = {
      {R"({"session_cap_usd": 5, "day_cap_usd": 12.5})", {5, 12.5}, ""},
      {R"({"session_cap_usd": 5})", {15, 40}, "missing field `day_cap_usd`"},
      {R"({"session_cap_usd": "5", "day_cap_usd": 1})", {15, 40}, "invalid type: string \"5\", expected f64"},
      {R"([5, 12])", {15, 40}, "invalid type: sequence, expected a map"},
      {"{", {15, 40}, "at line 1 column 1"},
  };
  for (const CostCapConfigCase& c : cases) {
    tmp.write("cost_cap.json", c.text);
    const CapConfigLoad loaded = cost_cap_config_load(cost_cap_config_path(quillhart_home_dir()));
    EXPECT_EQ(loaded.caps.session_cap_usd, c.caps.first) << c.text;
    EXPECT_EQ(loaded.caps.day_cap_usd, c.caps.second) << c.text;
    if (c.reason.empty()) {
      EXPECT_EQ(loaded.warning, std::nullopt) << c.text;
    } else {
      ASSERT_TRUE(loaded.warning) << c.text;
      // rfind with start position 0 searches only at the beginning, so this is a starts-with check
      // for the prefix.
      EXPECT_EQ(loaded.warning->rfind(ignoring, 0), 0u) << *loaded.warning;
      EXPECT_NE(loaded.warning->find(c.reason), std::string::npos) << *loaded.warning;
    }
  }

  // Missing: the defaults, silently. A link to nowhere is not missing.
  std::filesystem::remove(tmp / "cost_cap.json");
  // A file that does not exist gives the defaults with no warning.
  const CapConfigLoad missing = cost_cap_config_load(cost_cap_config_path(quillhart_home_dir()));
  EXPECT_EQ(missing.caps.session_cap_usd, 15.0);
  EXPECT_EQ(missing.caps.day_cap_usd, 40.0);
  EXPECT_EQ(missing.warning, std::nullopt);
  // The path exists as a link whose target is missing. Unlike an absent file, this yields a
  // warning carrying the system error text.
  std::filesystem::create_symlink(tmp / "nowhere.json", tmp / "cost_cap.json");
  const CapConfigLoad dangling = cost_cap_config_load(cost_cap_config_path(quillhart_home_dir()));
  EXPECT_EQ(dangling.caps.session_cap_usd, 15.0);
  ASSERT_TRUE(dangling.warning);
  EXPECT_NE(dangling.warning->find("No such file or directory"), std::string::npos) << *dangling.warning;
}

}  // namespace
}  // namespace qh
