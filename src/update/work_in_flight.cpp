/*
 * Guards installing or rolling back against a maintenance job that may be running the current
 * binary. look_at_job_store opens the job store read-only and sorts each job, by state and lease,
 * into in-flight entries, a waiting count, or ignored finished jobs. For a store with no jobs
 * table, it counts attempts marked uncertain instead. work_in_flight_guard turns that look into a
 * note, a warning under force, or a refusal, and lets a missing store pass.
 */
#include "update/work_in_flight.h"

#include <sqlite3.h>

#include <array>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "store/sqlite_db.h"
#include "store/statement.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// Job states whose job runs the installed program while its lease lives.
constexpr std::array<std::string_view, 10> kWorkingStates = {
    "claimed",  "preparing", "reproducing", "running",   "limit_detected",
    "handing_off", "resumed", "checking",   "evidence_generating", "opening_pr"};
// States that wait for a later start (with whatever program is installed then).
constexpr std::array<std::string_view, 4> kWaitingStates = {"queued", "admitted", "waiting_for_provider", "blocked"};
// States that are over.
constexpr std::array<std::string_view, 4> kFinishedStates = {"completed", "failed", "cancelled", "timed_out"};

// Linear scan; the state lists hold at most ten entries.
template <size_t N>
bool one_of(const std::array<std::string_view, N>& states, std::string_view state) {
  for (auto s : states) {
    if (s == state) return true;
  }
  return false;
}

struct JobStoreLook {
  std::vector<std::string> in_flight;  // "{id} ({state})" entries
  uint64_t waiting = 0;
  uint64_t uncertain = 0;
};

Result<JobStoreLook> look_at_job_store(const fs::path& store) {
  auto opened = sqlite_open_existing(store, SqliteAccess::ReadOnly);
  if (!opened.ok()) {
    return std::move(opened).error().context(fmt::format("cannot read the job store {}", display_path(store)));
  }
  sqlite3* db = opened->get();
  JobStoreLook look;
  QH_TRY_ASSIGN(has_jobs, sqlite_table_exists(db, "jobs"));
  if (has_jobs) {
    const int64_t now = clock_now_ms();
    QH_TRY_ASSIGN(stmt, Statement::prepare(db, "SELECT job_id, state, lease_expires_at_ms FROM jobs"));
    while (true) {
      QH_TRY_ASSIGN(row, stmt.step());
      if (!row) break;
      // Id and state text are made valid UTF-8 and escaped before they reach any message.
      const std::string id = escape_control_chars(utf8_lossy(stmt.column_text(0)));
      const std::string state = escape_control_chars(utf8_lossy(stmt.column_text(1)));
      if (one_of(kWorkingStates, state)) {
        // A NULL lease counts as live. An expired lease, say 1000 ms against a current time of
        // 2000 ms, moves the job into the waiting count, so it gets the note instead of blocking
        // the update.
        const bool live = stmt.column_is_null(2) || stmt.column_int64(2) > now;
        if (live) {
          look.in_flight.push_back(fmt::format("{} ({})", id, state));
        } else {
          ++look.waiting;
        }
      } else if (one_of(kWaitingStates, state)) {
        ++look.waiting;
      } else if (!one_of(kFinishedStates, state)) {
        // A state that is in none of the three lists is treated as in flight, so an unrecognized
        // state blocks the update instead of passing silently.
        look.in_flight.push_back(fmt::format("{} (unknown state {})", id, state));
      }
    }
    // When a jobs table is present, the attempts table is never consulted and uncertain stays 0.
    return look;
  }
  QH_TRY_ASSIGN(has_attempts, sqlite_table_exists(db, "maintenance_attempts"));
  if (has_attempts) {
    QH_TRY_ASSIGN(stmt,
                  Statement::prepare(db, "SELECT COUNT(*) FROM maintenance_attempts WHERE result = 'uncertain'"));
    QH_TRY_ASSIGN(row, stmt.step());
    if (row) look.uncertain = static_cast<uint64_t>(stmt.column_int64(0));
  }
  return look;
}

}  // namespace

Status work_in_flight_guard(const fs::path& data_home, bool force, std::ostream& out, std::ostream& err) {
  const fs::path store = data_home / "maintenance-claims" / "maintenance-claims.sqlite3";
  // With no store file there is nothing to check, and the guard passes.
  if (!path_exists_no_follow(store)) return ok_status();
  auto look = look_at_job_store(store);
  if (!look.ok()) {
    if (force) {
      err << "warning: cannot read the job store (" << escape_control_chars(look.error().to_string())
          << "); continuing (--force)\n";
      return ok_status();
    }
    return std::move(look).error().context("cannot tell whether a maintenance job is running; pass --force to continue anyway");
  }
  // The note is printed before any refusal, so it appears even when the guard then fails.
  if (look->waiting > 0) {
    out << fmt::format("note: {} queued or waiting job(s) will continue with the new version\n", look->waiting);
  }
  std::string reason;
  if (!look->in_flight.empty()) {
    std::string entries;
    // Entries are joined with ", ", for example "12 (running), 15 (unknown state x)". Running jobs
    // take precedence over uncertain attempts as the reason.
    for (const auto& e : look->in_flight) entries += (entries.empty() ? "" : ", ") + e;
    reason = "running job(s) " + entries;
  } else if (look->uncertain > 0) {
    reason = fmt::format("{} unresolved maintenance attempt(s)", look->uncertain);
  }
  if (reason.empty()) return ok_status();
  if (force) {
    err << "warning: continuing despite " << reason << " (--force)\n";
    return ok_status();
  }
  return AppError(fmt::format(
      "refusing to replace quillhart while work is in flight: {}. Wait for it (`quillhart maint status`), or pass "
      "--force.",
      reason));
}

}  // namespace qh
