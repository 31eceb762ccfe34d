#pragma once
// SQLite files that tests make by hand and read back, outside the store
// layer: the stand-ins for stores the program only copies or reads.

#include <filesystem>
#include <string>

namespace qh::test {

// Runs `sql` on the SQLite file `file`, made (with its folder) when missing;
// a failure fails the test.
void sqlite_file(const std::filesystem::path& file, const std::string& sql);

// The first column of the first row `sql` gives on `file`, opened read-only
// as text; "open failed", "prepare failed" or "no row" when there is none.
std::string sqlite_scalar(const std::filesystem::path& file, const std::string& sql);

}  // namespace qh::test
