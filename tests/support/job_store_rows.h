#pragma once
// Jobs put into a data home's real job store for tests of the commands that
// read it: each row made through the job store itself, then given the
// state, lease, update time and failure category the test asks for.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// What can stand where a job store belongs and not read as one: a
// directory, a dangling link, a looping link, a store of release 0.7.0
// without its job table. `make` puts it at the store's path (its folder
// exists); `error` is the refusal the commands that read jobs print.
struct UnreadableJobStore {
  std::string what;
  std::function<void(const std::filesystem::path& store)> make;
  std::string error;
};
std::vector<UnreadableJobStore> unreadable_job_stores(const std::filesystem::path& store);

// Runs SQL on the data home's job store; fails the test (by exception) on error.
void job_store_sql(const std::filesystem::path& data_home, const std::string& sql);

}  // namespace qh::test
