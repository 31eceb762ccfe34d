#pragma once
// Jobs put into a data home's real job store for tests of the commands that
// read it: each row made through the job store itself, then given the
// state, lease, update time and failure category the test asks for.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qh::test {

struct JobRow {
  std::string repository = "octo/app";
  uint64_t issue = 1;
  std::string state = "completed";
  std::optional<std::string> lease_owner;
  std::optional<int64_t> lease_expires_at_ms;
  int64_t updated_at_ms = 0;
  std::optional<std::string> failure_category;
};

// Adds the job to `<data_home>/maintenance-claims/maintenance-claims.sqlite3`
// (made when missing) and returns its id. Fails the test (by exception) when
// the store refuses.
std::string add_job_row(const std::filesystem::path& data_home, const JobRow& row);

// Runs SQL on the data home's job store; fails the test (by exception) on error.
void job_store_sql(const std::filesystem::path& data_home, const std::string& sql);

}  // namespace qh::test
