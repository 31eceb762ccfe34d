/*
 * Checks that a backup manifest serialises to compact JSON with its keys sorted at every level,
 * including the file entries and the nested schema versions, and that include_evidence is printed
 * as false when the test leaves it unset.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/backup_json.h"
#include "json/writer.h"
#include "support/json_text.h"

namespace qh {
namespace {


TEST(BackupJson, ManifestMembersPrintSorted) {
  Manifest m;
  m.format = "qh-backup-1";
  m.quillhart_version = "0.8.0";
  m.created_at = "2026-01-01T00:00:00Z";
  m.schema_versions["jobs"]["user_version"] = 3;
  m.files = {{"config.toml", 12, "ab"}};
  m.digest = "ff";
  EXPECT_EQ(test::compact_json(backup_manifest_to_json(m)),
            R"({"created_at":"2026-01-01T00:00:00Z","digest":"ff",)"
            R"("files":[{"bytes":12,"path":"config.toml","sha256":"ab"}],"format":"qh-backup-1",)"
            R"("include_evidence":false,"quillhart_version":"0.8.0","schema_versions":{"jobs":{"user_version":3}}})");
}

}  // namespace
}  // namespace qh
