#pragma once
// One owner's walk over the queued jobs of the maintenance job store: each
// queued job no other owner holds is leased and moved queued -> admitted ->
// ... -> completed, one transaction per step. The workers of the store's load
// driver (job_store_load.cpp) walk with it, and so does the tests' worker
// program (tests/fixtures/job_store_worker.cpp), so that the tests see the
// driver's walk end.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "core/clock.h"
#include "maintenance/job_store/job_lease.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_queries.h"
#include "maintenance/job_store/job_store_db.h"
#include "store/sqlite_db.h"

namespace qh::bench {

// The states a walked job passes through after queued, in order.
inline constexpr JobState kQueueWalkPath[] = {
    JobState::Admitted,           JobState::Claimed,   JobState::Preparing,
    JobState::Reproducing,        JobState::Running,   JobState::Checking,
    JobState::EvidenceGenerating, JobState::OpeningPr, JobState::Completed,
};

// A job another owner holds, or one no longer queued by the time its lease
// was asked for: not the walker's to take, and not an error.
inline bool queue_walk_skips(const AppError& error) {
  const JobStoreError* kind = job_store_error_of(error);
  return kind && (std::holds_alternative<JobStoreError::LeaseHeld>(kind->value) ||
                  std::holds_alternative<JobStoreError::NotActionable>(kind->value));
}

// Walks the queued jobs of tenant "local" page by page, and again from the
// first page while the last walk took a job or met a busy store (a busy
// listing, lease or step is tried again, never an error). It ends when a
// whole walk takes nothing: no job is queued, or every queued job left is
// held by another owner, who finishes it or, gone after taking its lease,
// leaves it to lease recovery. Each listing runs as `list(op)` and each write
// as `write(op)`, which run `op` and return its result: the place for a
// caller to time or count them. The number of jobs this owner completed, or
// the first error that is neither busy nor a skip.
template <typename List, typename Write>
Result<uint64_t> walk_queued_jobs(JobStore& store, const std::string& owner, List&& list, Write&& write) {
  uint64_t completed = 0;
  while (true) {
    bool again = false;
    std::optional<std::string> cursor;
    do {
      JobListFilter filter;
      filter.state = JobState::Queued;
      auto page = list([&] {
        return job_store_list_jobs_page(store, "local", filter, JobPageRequest{cursor, kJobPageMaxLimit});
      });
      if (!page.ok()) {
        if (!sqlite_is_busy(page.error())) return std::move(page).error();
        again = true;
        break;
      }
      for (const JobRecord& job : page->jobs) {
        auto lease = write([&] { return job_store_acquire_lease(store, "local", job.job_id, owner, clock_now_ms()); });
        if (!lease.ok()) {
          if (sqlite_is_busy(lease.error())) {
            again = true;
          } else if (!queue_walk_skips(lease.error())) {
            return std::move(lease).error();
          }
          continue;
        }
        for (JobState target : kQueueWalkPath) {
          JobTransition update;
          update.event_detail = "queue walk step";
          while (true) {
            auto moved = write([&] { return job_store_transition_job(store, *lease, target, update, clock_now_ms()); });
            if (moved.ok()) break;
            if (!sqlite_is_busy(moved.error())) return std::move(moved).error();
          }
        }
        ++completed;
        again = true;
      }
      cursor = page->next_cursor;
    } while (cursor);
    if (!again) return completed;
  }
}

}  // namespace qh::bench
