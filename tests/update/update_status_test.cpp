#include "update/update_status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace qh {
namespace {

const nlohmann::json kRecord = {{"schema_version", 1},       {"checked_at", "2026-05-01T10:00:00Z"},
                                {"current", "0.8.0"},        {"latest", "0.9.1"},
                                {"channel", "stable"},       {"update_available", true},
                                {"source", "https://quillhart.dev"}};

TEST(UpdateStatus, ReadsAllSevenMembers) {
  auto s = update_status_from_json(kRecord.dump(2) + "\n");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(*s, (UpdateStatus{1, "2026-05-01T10:00:00Z", "0.8.0", "0.9.1", "stable", true, "https://quillhart.dev"}));
  nlohmann::json more = kRecord;
  more["note"] = "later members are passed over";
  EXPECT_TRUE(update_status_from_json(more.dump()).ok());
}

TEST(UpdateStatus, EveryMemberIsRequiredWithItsType) {
  for (const auto& [key, value] : kRecord.items()) {
    nlohmann::json missing = kRecord;
    missing.erase(key);
    auto r = update_status_from_json(missing.dump());
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error().to_string(), "missing field `" + key + "`");
    nlohmann::json wrong = kRecord;
    wrong[key] = value.is_string() ? nlohmann::json(7) : nlohmann::json("x");
    EXPECT_FALSE(update_status_from_json(wrong.dump()).ok()) << key;
  }
  EXPECT_FALSE(update_status_from_json("[]").ok());
  EXPECT_FALSE(update_status_from_json("{\"schema_version\":1,").ok());
}

TEST(UpdateStatus, AFileThatIsMissingOrNotTheRecordIsNoRecord) {
  test::TempDir tmp;
  EXPECT_EQ(read_update_status(tmp.path()), std::nullopt);
  tmp.write("update-status.json", "{\"schema_version\":1}");
  EXPECT_EQ(read_update_status(tmp.path()), std::nullopt);
  tmp.write("update-status.json", kRecord.dump());
  ASSERT_TRUE(read_update_status(tmp.path()).has_value());
  EXPECT_EQ(read_update_status(tmp.path())->latest, "0.9.1");
}

}  // namespace
}  // namespace qh
