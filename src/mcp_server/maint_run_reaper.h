#pragma once
// Runs of `quillhart maint run` started for MCP clients: a job whose child
// died before it touched the job would otherwise stay queued with nobody on
// it. The reaper waits for the child and, when it ended unsuccessfully
// before starting the job, fails the job with the last line it logged.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"
#include "process_group/child_process.h"

namespace qh {

struct MaintRunReaper {
  ChildProcess child;
  std::filesystem::path data_home;
  std::string tenant_id;
  std::string job_id;
  std::filesystem::path log_path;  // <home>/maintenance-runs/<job id>.log
  int64_t spawned_at_ms = 0;       // wall clock, right after the start
};

// The bytes of the log's end that are searched for its last line.
inline constexpr size_t kReaperLogWindow = 4096;

// The last non-blank line of the log's last 4096 bytes (from the next
// character boundary when the window begins inside a character), redacted
// of secrets and host paths and cut to 240 characters; "no output" when
// there is none or the file cannot be read.
std::string maint_run_last_log_line(const std::filesystem::path& log_path);

// Fails a job nobody started: only when it is queued, unleased and (with a
// time) not updated after it; under a lease of "mcp-reaper-{pid}", with
// category internal and `reason`. Every store error is dropped.
void maint_run_reap_job(const std::filesystem::path& data_home, const std::string& tenant_id,
                        const std::string& job_id, std::optional<int64_t> only_if_untouched_since,
                        const std::string& reason);

// The reaper's work: waits for the child; a non-zero exit or a signal
// fails the untouched job with "the runner exited with {} before it started
// the job: {}".
void maint_run_reaper_body(MaintRunReaper reaper);

// Starts the reaper thread ("maint-run-reaper"); the caller detaches it.
// When the thread cannot start, the child's group is killed and the child
// reaped before the error returns.
Result<std::thread> maint_run_reaper_spawn(MaintRunReaper reaper);

}  // namespace qh
