/*
 * Watches a `maint run` child started for a client, on a thread of its own. The thread waits for
 * the child; on a non-zero exit or a signal it reads the last non-blank line of the run's log and
 * fails the job, but only while the job is still queued, unleased and unchanged since the spawn.
 * The failure goes through the store's own lease: acquire, move to Failed, release. Any store
 * failure is only logged at debug level, so a job the reaper cannot reach keeps its record.
 */
#include "mcp_server/maint_run_reaper.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <system_error>
#include <utility>

#include "core/clock.h"
#include "core/text.h"
#include "logging/log_macros.h"
#include "maintenance/job_store/job_lease.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_queries.h"
#include "maintenance/job_store/job_store_db.h"
#include "mcp_server/authz/host_paths.h"
#include "platform/platform.h"
#include "redact/redact.h"

namespace qh {

namespace {

// The most characters of the reported log line, counted after redaction, so redaction cannot push
// a secret back inside the cut.
constexpr size_t kReaperLineChars = 240;

// The window of the log's end, from its first character boundary.
std::string reaper_log_window(const std::filesystem::path& log_path) {
  std::ifstream in(log_path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return {};
  // Only the last kReaperLogWindow bytes are read: a 10000-byte log starts at 5904, and a 300-byte
  // log starts at 0.
  const std::streamoff start = size > static_cast<std::streamoff>(kReaperLogWindow)
                                   ? size - static_cast<std::streamoff>(kReaperLogWindow)
                                   : 0;
  in.seekg(start);
  std::string bytes(static_cast<size_t>(size - start), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // gcount keeps only what was actually read, so a file that shrank after tellg leaves no trailing
  // zero bytes.
  bytes.resize(static_cast<size_t>(in.gcount()));
  // A window that begins inside a character starts at the next one.
  size_t skip = 0;
  // UTF-8 continuation bytes match 10xxxxxx and a character has at most three, so at most three
  // are dropped, and only when the window is not the file's start; a window that is still invalid
  // gives the empty string, which reads as "no output".
  while (start > 0 && skip < bytes.size() && skip < 3 && (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80) {
    ++skip;
  }
  bytes.erase(0, skip);
  return is_valid_utf8(bytes) ? bytes : std::string();
}

}  // namespace

std::string maint_run_last_log_line(const std::filesystem::path& log_path) {
  const std::string window = reaper_log_window(log_path);
  const std::vector<std::string_view> lines = split_lines(window);
  // Lines are scanned from the end, so the first non-blank one met is the last one written; a CRLF
  // ending counts as a plain line end.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trim(line).empty()) continue;
    // Secrets are redacted first and host paths second, then the result is cut.
    return str_take_chars(redact_host_paths(redact_secrets_to_string(line)), kReaperLineChars);
  }
  return "no output";
}

void maint_run_reap_job(const std::filesystem::path& data_home, const std::string& tenant_id,
                        const std::string& job_id, std::optional<int64_t> only_if_untouched_since,
                        const std::string& reason) {
  auto store = job_store_open(data_home);
  if (!store.ok()) {
    QH_LOG_DEBUG("reaper: job store not opened: {}", store.error().to_string());
    return;
  }
  auto job = job_store_get_checked(*store, tenant_id, job_id);
  if (!job.ok() || !*job) {
    QH_LOG_DEBUG("reaper: job {} not loaded", job_id);
    return;
  }
  const JobRecord& record = **job;
  // Each condition leaves the job to its owner: it has left Queued, someone holds a lease on it,
  // or it was updated after the child was spawned.
  if (record.state != JobState::Queued || record.lease_owner ||
      (only_if_untouched_since && record.updated_at_ms > *only_if_untouched_since)) {
    return;  // the runner got to the job, or someone else has it: its own record stands
  }
  // The lease owner carries this process's pid, so the failed record names which server process
  // reaped it.
  auto lease = job_store_acquire_lease(*store, tenant_id, job_id, fmt::format("mcp-reaper-{}", ::getpid()),
                                       clock_now_ms());
  if (!lease.ok()) {
    QH_LOG_DEBUG("reaper: lease of {} not taken: {}", job_id, lease.error().to_string());
    return;
  }
  JobTransition update;
  update.failure = failure_category_remediation(FailureCategory::Internal, reason);
  update.event_detail = reason;  // the history says why, as `maint get` does
  auto failed = job_store_transition_job(*store, *lease, JobState::Failed, update, clock_now_ms());
  if (!failed.ok()) {
    QH_LOG_DEBUG("reaper: job {} not failed: {}", job_id, failed.error().to_string());
    return;  // the lease runs out by itself
  }
  auto released = job_store_release_lease(store->conn(), *lease);
  if (!released.ok()) QH_LOG_DEBUG("reaper: lease of {} not released: {}", job_id, released.error().to_string());
}

void maint_run_reaper_body(MaintRunReaper reaper) {
  auto status = reaper.child.wait();
  if (!status.ok()) {
    QH_LOG_DEBUG("reaper: wait for the runner of {} failed: {}", reaper.job_id, status.error().to_string());
    return;
  }
  if (*status == 0) return;
  // A signal is reported as "a signal"; an exit code of 2 gives "the runner exited with 2 before
  // it started the job: …".
  const std::string how = WIFSIGNALED(*status) ? "a signal" : std::to_string(WEXITSTATUS(*status));
  const std::string reason = fmt::format("the runner exited with {} before it started the job: {}", how,
                                         maint_run_last_log_line(reaper.log_path));
  // The spawn time is the cutoff, so a job the child updated before dying is left as it stands.
  maint_run_reap_job(reaper.data_home, reaper.tenant_id, reaper.job_id, reaper.spawned_at_ms, reason);
}

Result<std::thread> maint_run_reaper_spawn(MaintRunReaper reaper) {
  // Shared so that the child is still at hand when the thread cannot start.
  auto state = std::make_shared<MaintRunReaper>(std::move(reaper));
  try {
    // The lambda holds its own copy of the shared pointer and moves the reaper out of it once it
    // runs, so the body owns the child outright.
    return std::thread([state]() {
      platform::set_current_thread_name("maint-run-reaper");
      maint_run_reaper_body(std::move(*state));
    });
  } catch (const std::system_error& e) {
    child_kill_group_and_reap(state->child);
    return AppError(fmt::format("could not start the reaper thread: {}", e.what()));
  }
}

}  // namespace qh
