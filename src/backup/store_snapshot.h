#pragma once
// What backup and restore share about the program's SQLite stores: the
// schema versions a store declares (opened with open_store_read_only), and
// the text summary of a backup manifest.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <string>

#include "backup/manifest.h"
#include "base/result.h"

namespace qh {

// `user_version`, and for each table named like "...meta" of lower-case
// letters and underscores with a `schema_version` column, its highest
// version (an empty table adds nothing).
Result<std::map<std::string, int64_t>> read_schema_versions(const std::filesystem::path& file);

// "name=1, other=2" in ascending name order.
std::string schema_versions_text(const std::map<std::string, int64_t>& versions);

// The summary lines of a manifest: files, digest, schema versions.
void print_backup_summary(std::ostream& out, const Manifest& manifest);

}  // namespace qh
