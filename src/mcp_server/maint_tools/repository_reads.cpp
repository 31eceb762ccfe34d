/*
 * Reads which repositories are enrolled on this machine and answers list_prs and
 * get_repository_status. Enrolled names come from each policy.json under the maintenance
 * directory, and a given repo argument is resolved to its enrolled spelling. list_prs asks GitHub
 * for open PRs per repository, records each repository's failure in `errors` without failing the
 * call, and trims the result to the limit. repository_status counts the tenant's active jobs from
 * one job-store page, picks the first outcome job on that page, and counts open PRs only for an
 * enrolled repository.
 */
#include "mcp_server/maint_tools/repository_reads.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/text.h"
#include "logging/log_macros.h"
#include "maintenance/enrollment/enroll.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_queries.h"
#include "maintenance/policy/policy_json.h"
#include "mcp_server/maint_tools/github_calls.h"
#include "mcp_server/maint_tools/job_view.h"

namespace qh {

namespace {

// Caps how many repositories one list_prs call queries. Repositories past the tenth are skipped
// with no entry in `errors`.
constexpr size_t kListPrsMaxRepositories = 10;

}  // namespace

std::vector<std::string> enrolled_repository_names(const std::filesystem::path& maintenance_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable directory from throwing; the function
  // returns an empty list instead.
  std::filesystem::directory_iterator it(maintenance_dir, ec);
  if (ec) {
    QH_LOG_DEBUG("cannot list {}: {}", display_path(maintenance_dir), ec.message());
    return names;
  }
  // An error while advancing stops the scan but keeps the names already found.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Entries with no readable policy.json, plain files included, are skipped silently. Only
    // policies that fail to parse are logged.
    auto text = read_file_limited(it->path() / "policy.json", kEnrollmentFileMaxBytes, FinalLink::Follow);
    if (!text) continue;
    auto policy = maintenance_policy_parse(*text);
    if (!policy) {
      QH_LOG_DEBUG("skipping {}: {}", display_path(it->path()), policy.error().to_string());
      continue;
    }
    names.push_back(policy->repository.name);
  }
  return names;
}

std::string resolve_repository_name(const std::filesystem::path& data_home, std::string_view repo) {
  auto found = enrollment_lookup(data_home, repo);
  // Only a found record replaces the name. A lookup error and "not enrolled" both fall back to
  // `repo` as given.
  if (auto* record = std::get_if<std::optional<EnrollmentRecord>>(&found); record && *record) {
    return (*record)->repository;
  }
  return std::string(repo);
}

EngineResult engine_list_prs(const McpToolCall& call) {
  const auto& [args, principal, paths] = call;
  const auto home = engine_data_home(paths);
  std::vector<std::string> repos;
  // When "repo" is present but is not text, engine_required_text returns the error. An absent
  // "repo" means every enrolled repository.
  if (engine_member(args, "repo")) {
    auto repo = engine_required_text(args, "repo");
    if (auto* e = std::get_if<ControlError>(&repo)) return *e;
    repos.push_back(resolve_repository_name(home, std::get<std::string>(repo)));
  } else {
    repos = enrolled_repository_names(home / "maintenance");
    // Sorting makes the listing order irrelevant, so the same ten repositories are chosen on each
    // call.
    std::sort(repos.begin(), repos.end());
  }
  const uint64_t limit = engine_optional_count(args, "limit", 20, 100);
  nlohmann::json prs = nlohmann::json::array();
  nlohmann::json errors = nlohmann::json::array();
  for (size_t i = 0; i < repos.size() && i < kListPrsMaxRepositories; ++i) {
    auto listed = list_open_quillhart_prs(paths, repos[i]);
    if (auto* text = std::get_if<std::string>(&listed)) {
      errors.push_back({{"repository", repos[i]}, {"error", *text}});
      continue;
    }
    for (auto& pr : std::get<nlohmann::json>(listed)) prs.push_back(std::move(pr));
  }
  // Trimming happens after every repository is fetched, in repository order. With limit 20 and
  // three repositories of 15 PRs each, all 15 from the first and 5 from the second are kept.
  if (prs.size() > limit) prs.erase(prs.begin() + static_cast<std::ptrdiff_t>(limit), prs.end());
  return nlohmann::json{{"prs", std::move(prs)}, {"errors", std::move(errors)}};
}

namespace {

// WaitingForProvider and Blocked jobs are left out of the active count, whatever
// job_state_is_active says of them.
bool repository_counts_active(JobState s) {
  return s != JobState::WaitingForProvider && s != JobState::Blocked && job_state_is_active(s);
}

// The finished states that can stand as the repository's last outcome.
bool repository_is_outcome(JobState s) {
  return s == JobState::Completed || s == JobState::Failed || s == JobState::Cancelled || s == JobState::TimedOut;
}

}  // namespace

EngineResult engine_repository_status(const McpToolCall& call) {
  const auto& [args, principal, paths] = call;
  auto repo_arg = engine_repo_arg(paths, args);
  if (auto* e = std::get_if<ControlError>(&repo_arg)) return *e;
  const auto& [repo, record] = std::get<EngineRepoArg>(repo_arg);
  // The record's spelling wins for an enrolled repository; otherwise the argument is used as
  // given.
  const std::string name = record ? record->repository : repo;

  uint64_t active = 0;
  nlohmann::json last_outcome;
  // With no job store, active_jobs stays 0 and last_outcome stays null; this is not an error.
  auto opened = engine_open_existing_job_store(paths);
  if (auto* e = std::get_if<ControlError>(&opened)) return *e;
  if (auto& store = std::get<std::optional<JobStore>>(opened)) {
    JobListFilter filter;
    filter.repository = name;
    JobPageRequest page;
    // Only one page of at most kJobPageMaxLimit jobs is read. Jobs beyond that page are neither
    // counted nor considered as the last outcome.
    page.limit = kJobPageMaxLimit;
    auto listed = job_store_list_jobs_page(*store, principal.tenant, filter, page);
    if (!listed) return job_store_error_to_tool_error(listed.error(), std::nullopt);
    for (const auto& job : listed->jobs) {
      if (repository_counts_active(job.state)) ++active;
      // The first outcome on the page is kept, and later outcomes do not replace it.
      if (last_outcome.is_null() && repository_is_outcome(job.state)) {
        last_outcome = job_summary_view(job, principal.correlation_id);
      }
    }
  }
  nlohmann::json open_prs;
  nlohmann::json github_error;
  // GitHub is asked only for an enrolled repository. Otherwise both open_quillhart_prs and
  // github_error stay null.
  if (record) {
    auto listed = list_open_quillhart_prs(paths, name);
    if (auto* text = std::get_if<std::string>(&listed)) {
      github_error = *text;
    } else {
      // On success the count is a number and github_error stays null. On failure the count stays
      // null and the error text is set.
      open_prs = std::get<nlohmann::json>(listed).size();
    }
  }
  return nlohmann::json{
      {"repository", name},
      {"enrolled", record.has_value()},
      {"repository_id", record ? nlohmann::json(record->repository_id) : nlohmann::json()},
      {"policy_revision", record ? nlohmann::json(record->policy_revision) : nlohmann::json()},
      {"label", "maintenance"},
      {"providers", record ? nlohmann::json(record->providers) : nlohmann::json::array()},
      {"active_jobs", active},
      {"last_outcome", last_outcome},
      {"open_quillhart_prs", open_prs},
      {"github_error", github_error},
  };
}

}  // namespace qh
