#pragma once
// Writing a repository's enrollment: its validated `policy.json` and
// `intake.json` in the private directory maintenance/<owner>--<name> under
// the data home, earlier files kept as stamped backups when replaced.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/policy/policy_types.h"
#include "base/result.h"

namespace qh {

// "<owner>--<name>": the repository with every "/" written "--".
std::string maintenance_repo_dir_name(std::string_view repository);
// `<data home>/maintenance/<owner>--<name>`.
std::filesystem::path maintenance_repo_dir(const std::filesystem::path& data_home, std::string_view repository);

// Writes both files (policy and intake already validated by the caller).
// An existing enrollment is refused without `force`; with it, the current
// files are first moved to `<name>.<stamp>.bak`, and their paths are
// returned. When a later step fails, the moved files are put back and a
// file written meanwhile is removed, so readers always find the old or the
// new enrollment whole.
Result<std::vector<std::filesystem::path>> maintenance_enroll(const MaintenancePolicy& policy, const Intake& intake,
                                                              const std::filesystem::path& data_home, bool force,
                                                              std::string_view stamp);

}  // namespace qh

namespace qh {

// The largest enrollment document read back (policy or intake).
inline constexpr size_t kEnrollmentFileMaxBytes = 1024 * 1024;

// The text of one enrollment file of `repository`. Errors: "{repository} is
// not enrolled: cannot read {path}; run `quillhart maint enroll --repo
// {repository} …` first" around the read error.
Result<std::string> read_enrollment_file(std::string_view repository, const std::filesystem::path& path);

}  // namespace qh
