/*
 * Builds a read-only cleanup plan for a data home from three sources: the job store's rows, clone
 * folders under maintenance-work/<owner--name>/<issue>, and MCP job records and logs under
 * maintenance-jobs; evidence folders under maintenance-evidence are added on request. The jobs are
 * read first, and a keep set of the newest finished, unleased jobs per repository is derived from
 * them. Each clone is matched to its jobs by repository and issue number and judged by
 * clone_verdict, while a clone with no job becomes an orphan by its own modification age. Symbolic
 * links are never followed and are listed as protected instead. Every age is measured against
 * options.now_ms, so two builds with the same options differ only where the files or the store
 * changed.
 */
#include "cleanup/cleanup_planner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>

#include "adapters/shared/tree_walk.h"
#include "core/files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "json/strict_reader.h"
#include "logging/log_macros.h"
#include "maintenance/job_store/job_model.h"
#include "platform/platform.h"
#include "process_group/process_probe.h"
#include "store/sqlite_db.h"
#include "store/statement.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// Limit passed to read_file_limited for each record; a record that cannot be read or parsed keeps
// empty fields, so it is dated by its modification time and counted under the empty repository.
constexpr size_t kMcpRecordMaxBytes = 1024 * 1024;
constexpr std::string_view kLinkReason = "symlink; never followed or removed";

// A folder the plan would look into that is a symbolic link is neither
// followed nor removed: it is listed as protected instead. Whether it is one.
bool protect_linked_folder(const fs::path& folder, std::vector<CleanupCandidate>& protected_items) {
  // lstat examines the link itself; a failed lstat, such as for a missing folder, returns false
  // and leaves that case to the caller's own open or listing.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  protected_items.push_back({folder, 0, std::string(kLinkReason)});
  return true;
}

// Only the four terminal states count as finished; an unparsed state (nullopt) or any other state
// is unfinished, which makes clone_verdict protect the clone.
bool job_is_finished(const CleanupJob& job) {
  if (!job.state) return false;
  switch (*job.state) {
    case JobState::Completed:
    case JobState::Failed:
    case JobState::Cancelled:
    case JobState::TimedOut: return true;
    default: return false;
  }
}

// Modification time in milliseconds, the link itself examined; nothing when
// it cannot be read.
std::optional<int64_t> modified_ms_no_follow(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    QH_LOG_DEBUG("cleanup: no modification time for {}: {}", display_path(p), std::strerror(errno));
    return std::nullopt;
  }
  // Nanoseconds become milliseconds by integer division.
  return platform::stat_modified_nanos(st) / 1'000'000;
}

// Age against now; a time in the future or before the epoch is age 0.
int64_t age_ms(int64_t now_ms, std::optional<int64_t> at_ms) {
  // Example: now 10,000 and at 4,000 give 6,000; at 12,000, a future time, gives 0, which never
  // reaches a positive older-than threshold.
  if (!at_ms || *at_ms < 0 || *at_ms > now_ms) return 0;
  return now_ms - *at_ms;
}

// "owner--name" as "owner/name", split at the first "--".
std::optional<std::string> repository_of_folder(const std::string& name) {
  // A name that is not UTF-8 yields no repository, so its clones match no job and are judged as
  // orphans.
  if (!is_valid_utf8(name)) return std::nullopt;
  const size_t at = name.find("--");
  if (at == std::string::npos) return std::nullopt;
  // Example: "acme--tools--x" becomes "acme/tools--x"; a name without "--" yields nothing, and its
  // clones become orphans.
  return name.substr(0, at) + "/" + name.substr(at + 2);
}

// Keeps the section's bytes equal to the sum of its items' bytes.
void add_item(CleanupSection& section, CleanupCandidate item) {
  section.bytes += item.bytes;
  section.items.push_back(std::move(item));
}

// Sets regular only for a regular file itself; a link, a directory or a failed lstat reports false
// and size 0.
uint64_t regular_size_no_follow(const fs::path& p, bool& regular) {
  struct stat st {};
  regular = ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return regular ? static_cast<uint64_t>(st.st_size) : 0;
}

// One cleanup unit of maintenance-jobs: a .json record with its matching .log counted in, or a
// .log that has no record.
struct McpEntry {
  fs::path path;  // the record, or the lone log
  uint64_t bytes = 0;
  McpRecord record;
  int64_t time_ms = 0;
};

// Lists the job records and lone logs, newest first, then removes all but the newest `keep` per
// repository once old enough; entries whose process still runs are protected.
Status plan_mcp_logs(const fs::path& data_home, const CleanupOptions& options, CleanupPlan& plan) {
  const fs::path dir = data_home / "maintenance-jobs";
  if (protect_linked_folder(dir, plan.protected_items)) return ok_status();
  std::error_code ec;
  // The error_code form lets a missing directory end the plan quietly instead of throwing.
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return ok_status();
    return AppError::from_errno(ec.value(), display_path(dir));
  }
  // Keyed by file name, so names come out sorted and each .json can find its .log by name.
  std::map<std::string, uint64_t> stems;  // names of regular files
  // increment(ec) ends the loop on an error, which is checked right after it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    bool regular = false;
    const uint64_t size = regular_size_no_follow(it->path(), regular);
    if (regular) stems.emplace(it->path().filename().native(), size);
  }
  if (ec) return AppError::from_errno(ec.value(), display_path(dir));

  std::vector<McpEntry> entries;
  for (const auto& [name, size] : stems) {
    const fs::path p = dir / name;
    const std::string ext = p.extension().native();
    const std::string stem = p.stem().native();
    if (stem.empty()) continue;
    McpEntry e;
    e.path = p;
    e.bytes = size;
    if (ext == ".json") {
      // The record's bytes include its paired log, since removing the record also removes that
      // log.
      auto log = stems.find(stem + ".log");
      if (log != stems.end()) e.bytes += log->second;
      auto text = read_file_limited(p, kMcpRecordMaxBytes);
      auto record = text.ok() ? mcp_record_parse(*text) : Result<McpRecord>(std::move(text).error());
      if (record.ok()) {
        e.record = std::move(*record);
      } else {
        QH_LOG_DEBUG("cleanup: {} does not read as a job record: {}", display_path(p), record.error().to_string());
      }
    } else if (ext == ".log") {
      // A log that has a record is already counted through that record.
      if (stems.contains(stem + ".json")) continue;
    } else {
      continue;
    }
    // Dated by the record's created_at_ms when it fits in int64, otherwise by the file's
    // modification time, otherwise by now, which gives age 0.
    e.time_ms = e.record.created_at_ms && *e.record.created_at_ms <= static_cast<uint64_t>(INT64_MAX)
                    ? static_cast<int64_t>(*e.record.created_at_ms)
                    : modified_ms_no_follow(p).value_or(options.now_ms);
    entries.push_back(std::move(e));
  }
  // Newest first; the stable sort keeps name order among equal times, so which entries the keep
  // count spares is the same on each build.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const McpEntry& a, const McpEntry& b) { return a.time_ms > b.time_ms; });

  std::map<std::string, uint64_t> per_repository;
  for (const McpEntry& e : entries) {
    // A live process protects its record regardless of age or keep; pid 0 is never probed.
    if (e.record.pid && *e.record.pid > 0 && process_exists_any_owner(*e.record.pid)) {
      plan.protected_items.push_back({e.path, e.bytes, fmt::format("process {} is still running", *e.record.pid)});
      continue;
    }
    // Entries without a repo share the "" bucket. Every entry that reaches this point takes a keep
    // slot, even one too young to remove: with keep 1 and times 300, 200, 100 in one repository,
    // 300 is spared and 200 and 100 go once they are old enough.
    uint64_t& seen = per_repository[e.record.repo.value_or("")];
    ++seen;
    if (seen <= options.keep) continue;
    if (age_ms(options.now_ms, e.time_ms) >= options.older_than_ms) {
      add_item(plan.mcp_logs, {e.path, e.bytes, "its process has exited"});
    }
  }
  return ok_status();
}

}  // namespace

// This order fixes both the order of text output and the order in which execute_plan removes
// items; evidence comes last and only when planned.
std::vector<std::pair<std::string_view, const CleanupSection*>> cleanup_plan_sections(const CleanupPlan& plan) {
  std::vector<std::pair<std::string_view, const CleanupSection*>> out = {
      {"workspaces", &plan.workspaces}, {"orphans", &plan.orphans}, {"mcp-logs", &plan.mcp_logs}};
  if (plan.evidence) out.emplace_back("evidence", &*plan.evidence);
  return out;
}

// Absent keys stay nullopt; a pid must fit in 32 bits and created_at_ms in 64.
Result<McpRecord> mcp_record_parse(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  QH_TRY_ASSIGN(r, ObjectReader::open(value));
  McpRecord record;
  QH_TRY_ASSIGN(pid, r.optional<uint32_t>("pid"));
  QH_TRY_ASSIGN(created, r.optional<uint64_t>("created_at_ms"));
  QH_TRY_ASSIGN(repo, r.optional<std::string>("repo"));
  record.pid = pid;
  record.created_at_ms = created;
  record.repo = std::move(repo);
  return record;
}

Result<std::vector<CleanupJob>> cleanup_jobs_read(const fs::path& data_home, int64_t now_ms) {
  const fs::path store = data_home / "maintenance-claims" / "maintenance-claims.sqlite3";
  struct stat st {};
  // lstat examines whatever is at the path without following it; only ENOENT means an empty job
  // list.
  if (::lstat(store.c_str(), &st) != 0) {
    // Only nothing at all means no jobs: a store that is there but cannot
    // be examined might hold running jobs.
    if (errno == ENOENT) {
      QH_LOG_DEBUG("cleanup: no job store at {}", display_path(store));
      return std::vector<CleanupJob>{};
    }
    return AppError::from_errno(errno, fmt::format("could not examine {}", display_path(store)));
  }
  QH_TRY_ASSIGN(db, open_store_read_only(store));
  {
    // Checks for the jobs table first, so an older store gets a specific message rather than an
    // SQL error.
    QH_TRY_ASSIGN(stmt, Statement::prepare(db.get(),
                                           "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='jobs'"));
    QH_TRY_ASSIGN(row, stmt.step());
    if (!row || stmt.column_int64(0) < 1) {
      return AppError(fmt::format(
          "{} has no job table yet (a 0.7.0 store); run `quillhart maint status` once to migrate it",
          display_path(store)));
    }
  }
  // Newest update first, ties broken by job_id; cleanup_keep_set depends on this order to pick the
  // newest jobs.
  QH_TRY_ASSIGN(stmt, Statement::prepare(
                          db.get(),
                          "SELECT job_id, repository, issue_number, state, lease_owner, lease_expires_at_ms,\n"
                          "                updated_at_ms, evidence_ref, failure_category\n"
                          "         FROM jobs ORDER BY updated_at_ms DESC, job_id"));
  std::vector<CleanupJob> jobs;
  for (;;) {
    QH_TRY_ASSIGN(row, stmt.step());
    if (!row) break;
    CleanupJob job;
    job.job_id = stmt.column_text(0);
    job.repository = stmt.column_text(1);
    job.issue_number = static_cast<uint64_t>(std::max<int64_t>(stmt.column_int64(2), 0));
    // Unknown state text gives nullopt, which clone_verdict treats as protected.
    job.state = job_state_parse(stmt.column_text(3));
    const bool owned = !stmt.column_is_null(4);
    // A lease counts only with an owner and an expiry strictly after now; an expired lease does
    // not protect.
    job.leased = owned && !stmt.column_is_null(5) && stmt.column_int64(5) > now_ms;
    job.updated_at_ms = stmt.column_int64(6);
    job.failure_category = stmt.column_optional_text(8);
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// Walks jobs in store order, newest first. Leased or unfinished jobs take no slot. Example: keep 2
// and finished jobs j1, j2, j3 of one repository, newest first, keep j1 and j2.
std::set<std::string> cleanup_keep_set(const std::vector<CleanupJob>& jobs, uint64_t keep) {
  std::set<std::string> kept;
  std::map<std::string, uint64_t> counts;
  for (const CleanupJob& job : jobs) {
    if (job.leased || !job_is_finished(job)) continue;
    if (++counts[job.repository] <= keep) kept.insert(job.job_id);
  }
  return kept;
}

Result<std::vector<fs::path>> list_subdirectories(const fs::path& folder,
                                                  std::vector<CleanupCandidate>& protected_items) {
  // The folder itself is never followed either: a link there lists nothing
  // and is protected like a link among the entries.
  if (protect_linked_folder(folder, protected_items)) return std::vector<fs::path>{};
  // O_NOFOLLOW also refuses a folder that turned into a link after the lstat above; a folder that
  // fails to open, such as a missing one, lists nothing.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    QH_LOG_DEBUG("cleanup: nothing listed in {}: {}", display_path(folder), std::strerror(errno));
    return std::vector<fs::path>{};
  }
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr) return AppError::from_errno(errno, display_path(folder));
  // Once fdopendir succeeds, the DIR owns the descriptor, so it is released from UniqueFd to avoid
  // a double close; closedir closes it, and dir_fd stays usable for fstatat meanwhile.
  const int dir_fd = fd.release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  std::vector<fs::path> dirs;
  std::vector<fs::path> links;
  for (;;) {
    // readdir returns null both at the end and on error; only a set errno tells them apart.
    errno = 0;
    const dirent* ent = ::readdir(listing);
    if (ent == nullptr) {
      if (errno != 0) return AppError::from_errno(errno, display_path(folder));
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Stats relative to the opened directory, without following, so each entry's own type is seen;
    // an entry that vanished since readdir is skipped.
    if (::fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return AppError::from_errno(errno, display_path(folder / name));
    }
    if (S_ISLNK(st.st_mode)) links.push_back(folder / name);
    if (S_ISDIR(st.st_mode)) dirs.push_back(folder / name);
  }
  // Sorted so the plan lists folders in the same order on each run; entries that are neither
  // directories nor links are ignored.
  std::sort(dirs.begin(), dirs.end());
  std::sort(links.begin(), links.end());
  for (auto& link : links) protected_items.push_back({std::move(link), 0, std::string(kLinkReason)});
  return dirs;
}

// Walks with WalkErrors::Skip and unlimited depth; an error leaves a partial total, which is only
// logged. Each regular entry is re-examined without following before its size counts.
uint64_t directory_size(const fs::path& folder) {
  uint64_t total = 0;
  Status walked = walk_store_tree(folder, INT_MAX, WalkErrors::Skip, [&](const WalkEntry& e) -> Status {
    if (e.type != fs::file_type::regular) return ok_status();
    struct stat st {};
    if (::fstatat(e.dir_fd, e.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
    }
    return ok_status();
  });
  if (!walked.ok()) QH_LOG_DEBUG("cleanup: size of {} left partial: {}", display_path(folder), walked.error().to_string());
  return total;
}

CloneVerdict clone_verdict(const std::vector<const CleanupJob*>& jobs, const std::set<std::string>& keep_set,
                           int64_t older_than_ms, int64_t now_ms) {
  for (const CleanupJob* job : jobs) {
    // Any unfinished or leased job protects the clone, with the first such job named in the
    // reason.
    if (!job->leased && job_is_finished(*job)) continue;
    if (!job->state) return {VerdictKind::Protected, fmt::format("job {} has a state this build does not know", job->job_id)};
    const std::string_view state = job_state_display(*job->state);
    if (job->leased) return {VerdictKind::Protected, fmt::format("job {} is {} and leased by a runner", job->job_id, state)};
    return {VerdictKind::Protected, fmt::format("job {} is {}", job->job_id, state)};
  }
  // A pr_creation_failure job protects the clone even when finished and unleased.
  for (const CleanupJob* job : jobs) {
    if (job->failure_category == "pr_creation_failure") {
      return {VerdictKind::Protected,
              fmt::format("job {} has a verified fix whose pull request was not opened; retry it or remove the clone "
                          "by hand",
                          job->job_id)};
    }
  }
  int64_t newest = INT64_MIN;
  for (const CleanupJob* job : jobs) {
    // A job in the keep set means Skip: neither removed nor protected.
    if (keep_set.contains(job->job_id)) return {VerdictKind::Skip, {}};
    newest = std::max(newest, job->updated_at_ms);
  }
  // The age is that of the newest update among the jobs. Example: older than 7 days and a newest
  // update 3 days ago gives Skip; 8 days ago gives Remove.
  if (jobs.empty() || age_ms(now_ms, newest) < older_than_ms) return {VerdictKind::Skip, {}};
  return {VerdictKind::Remove, {}};
}

// Any read or listing failure fails the whole plan; a missing folder only contributes nothing.
Result<CleanupPlan> cleanup_plan_build(const fs::path& data_home, const CleanupOptions& options) {
  QH_TRY_ASSIGN(jobs, cleanup_jobs_read(data_home, options.now_ms));
  const std::set<std::string> keep = cleanup_keep_set(jobs, options.keep);
  CleanupPlan plan;
  // With sizes off, every reported size is 0; execute_plan's re-checks run that way.
  const auto size_of = [&](const fs::path& p) { return options.with_sizes ? directory_size(p) : 0; };

  QH_TRY_ASSIGN(repositories, list_subdirectories(data_home / "maintenance-work", plan.protected_items));
  for (const fs::path& repo_dir : repositories) {
    const std::optional<std::string> repository = repository_of_folder(repo_dir.filename().native());
    QH_TRY_ASSIGN(clones, list_subdirectories(repo_dir, plan.protected_items));
    for (const fs::path& clone : clones) {
      std::vector<const CleanupJob*> mine;
      // The clone folder's name must be a decimal issue number, otherwise no job can match and it
      // is judged as an orphan.
      const std::optional<uint64_t> issue = parse_u64_decimal(clone.filename().native());
      if (repository && issue) {
        for (const CleanupJob& job : jobs) {
          if (job.repository == *repository && job.issue_number == *issue) mine.push_back(&job);
        }
      }
      if (mine.empty()) {
        // An orphan has no job to date it, so the folder's own modification time decides; an
        // unreadable time gives age 0.
        if (age_ms(options.now_ms, modified_ms_no_follow(clone)) >= options.older_than_ms) {
          add_item(plan.orphans, {clone, size_of(clone), "no job references this clone"});
        }
        continue;
      }
      const CloneVerdict verdict = clone_verdict(mine, keep, options.older_than_ms, options.now_ms);
      if (verdict.kind == VerdictKind::Protected) {
        plan.protected_items.push_back({clone, size_of(clone), verdict.reason});
      } else if (verdict.kind == VerdictKind::Remove) {
        add_item(plan.workspaces, {clone, size_of(clone), fmt::format("{} finished job(s), none leased", mine.size())});
      }
    }
  }

  QH_TRY_STATUS(plan_mcp_logs(data_home, options, plan));

  // The evidence section exists even when empty, so the output shows it as planned rather than
  // skipped.
  if (options.include_evidence) {
    plan.evidence.emplace();
    QH_TRY_ASSIGN(folders, list_subdirectories(data_home / "maintenance-evidence", plan.protected_items));
    for (const fs::path& folder : folders) {
      const std::string name = folder.filename().native();
      // An evidence folder matches only a job whose id equals its name exactly.
      auto job = std::find_if(jobs.begin(), jobs.end(), [&](const CleanupJob& j) { return j.job_id == name; });
      if (job == jobs.end()) {
        plan.protected_items.push_back(
            {folder, size_of(folder), "not named after a stored job (0.7.0 layout or unknown); not touched"});
        continue;
      }
      // Judged like a clone with that single job, so leases, the pr_creation_failure rule, the
      // keep set and age all apply.
      const CloneVerdict verdict = clone_verdict({&*job}, keep, options.older_than_ms, options.now_ms);
      if (verdict.kind == VerdictKind::Protected) {
        plan.protected_items.push_back({folder, size_of(folder), verdict.reason});
      } else if (verdict.kind == VerdictKind::Remove) {
        add_item(*plan.evidence, {folder, size_of(folder), fmt::format("job {} finished", job->job_id)});
      }
    }
  }
  return plan;
}

}  // namespace qh
