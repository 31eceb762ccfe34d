#pragma once
// The one-time import of the desktop application's older task store into the
// task store, without overwriting anything on either side. A fingerprint of
// what was copied is kept, so later opens neither copy again nor silently
// lose changes made to the older store since.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct sqlite3;

namespace qh {

// The desktop application's store directory under the home directory.
std::filesystem::path legacy_task_store_dir();

// `db` is the task store connection, `store_dir` its canonical directory and
// `legacy_dir` the older store's directory.
Status task_store_import_legacy(sqlite3* db, const std::filesystem::path& store_dir,
                                const std::filesystem::path& legacy_dir);

// A table's column names in declaration order.
Result<std::vector<std::string>> table_column_names(sqlite3* db, std::string_view table);

}  // namespace qh
