#pragma once
// The cleanup planner: which clones, MCP job logs and evidence folders of a
// data home are old and no longer used by any live or unfinished job. It
// only reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "cleanup/cleanup_plan.h"
#include "maintenance/job_state.h"

namespace qh {

// One job-store row as the planner sees it.
struct CleanupJob {
  std::string job_id;
  std::string repository;  // owner/name
  uint64_t issue_number = 0;  // a negative stored value counts as 0
  std::optional<JobState> state;  // nothing: a state this build does not know
  bool leased = false;  // a lease owner and an expiry after now
  int64_t updated_at_ms = 0;
  std::optional<std::string> failure_category;
};

// The record of a job process started for MCP clients,
// `maintenance-jobs/<name>.json`.
struct McpRecord {
  std::optional<uint32_t> pid;
  std::optional<uint64_t> created_at_ms;
  std::optional<std::string> repo;
};

// Unknown keys are ignored; a repeated key, or any other fault, fails.
Result<McpRecord> mcp_record_parse(std::string_view text);

// The jobs of `<data_home>/maintenance-claims/maintenance-claims.sqlite3`,
// newest update first, then by id. Nothing at that path means no jobs;
// anything else there that does not read as a job store (a directory, a
// link, a file that cannot be read, a store without its job table) fails.
Result<std::vector<CleanupJob>> cleanup_jobs_read(const std::filesystem::path& data_home, int64_t now_ms);

// The ids of the newest `keep` finished, unleased jobs of each repository.
std::set<std::string> cleanup_keep_set(const std::vector<CleanupJob>& jobs, uint64_t keep);

// The sub-folders of `folder`, sorted; symbolic links among the entries are
// added to `protected_items` instead, and so is `folder` when it is a link
// itself (it then lists nothing). A folder that is missing or cannot be
// opened lists nothing; an error while listing it fails.
Result<std::vector<std::filesystem::path>> list_subdirectories(const std::filesystem::path& folder,
                                                               std::vector<CleanupCandidate>& protected_items);

// The sum of the sizes of the regular files below `folder`, links not
// followed.
uint64_t directory_size(const std::filesystem::path& folder);

enum class VerdictKind { Protected, Skip, Remove };
struct CloneVerdict {
  VerdictKind kind = VerdictKind::Skip;
  std::string reason;  // for Protected
};
CloneVerdict clone_verdict(const std::vector<const CleanupJob*>& jobs, const std::set<std::string>& keep_set,
                           int64_t older_than_ms, int64_t now_ms);

Result<CleanupPlan> cleanup_plan_build(const std::filesystem::path& data_home, const CleanupOptions& options);

}  // namespace qh
