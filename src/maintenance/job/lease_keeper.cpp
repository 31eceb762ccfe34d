/*
 * Keeps a job's lease alive on a background thread while the driver works. job_lease_keeper_start
 * opens a store connection of its own and launches the thread. The thread shares a Channel (mutex,
 * condition variable, stop request) with the keeper, and it sets the keeper's `lost` atomic and
 * the caller's `stop` atomic. job_lease_keeper_stop, which the destructor also calls for a running
 * thread, raises the stop request, wakes the thread and joins it.
 */
#include "maintenance/job/lease_keeper.h"

#include <fmt/format.h>

#include <cstdio>

#include "core/clock.h"
#include "logging/log_macros.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_queries.h"
#include "maintenance/job_store/job_store_db.h"

namespace qh {

namespace {

using Clock = std::chrono::steady_clock;

// The release store pairs with the acquire load in job_lease_keeper_stop.
void set_flag(const std::shared_ptr<std::atomic<bool>>& flag) { flag->store(true, std::memory_order_release); }

bool lease_lost_error(const AppError& error) {
  const JobStoreError* e = job_store_error_of(error);
  return e != nullptr && std::holds_alternative<JobStoreError::LeaseLost>(e->value);
}

}  // namespace

JobLeaseKeeper::~JobLeaseKeeper() {
  if (thread_.joinable()) job_lease_keeper_stop(*this);
}

Result<JobLeaseKeeper> job_lease_keeper_start(const std::filesystem::path& data_home, const JobLease& lease,
                                              std::shared_ptr<std::atomic<bool>> stop,
                                              const LeaseKeeperSettings& settings) {
  QH_TRY_ASSIGN(opened, job_store_open(data_home));
  JobLeaseKeeper keeper;
  keeper.channel_ = std::make_shared<JobLeaseKeeper::Channel>();
  keeper.lost_ = std::make_shared<std::atomic<bool>>(false);
  auto store = std::make_shared<JobStore>(std::move(opened));
  // The thread captures shared pointers by value, so its state stays valid when the keeper object
  // is moved.
  keeper.thread_ = std::thread([store, lease, stop, settings, channel = keeper.channel_, lost = keeper.lost_] {
    auto last_renewal = Clock::now();
    for (;;) {
      {
        std::unique_lock lock(channel->mu);
        // The wait returns true only when a stop was requested, which ends the thread. A timeout
        // falls through to the job check.
        if (channel->cv.wait_for(lock, settings.check_interval, [&] { return channel->stop_requested; })) return;
      }
      auto job = job_store_get_checked(*store, lease.tenant_id, lease.job_id);
      if (!job.ok()) {
        // A failed reload is only logged and never counts as a lost lease.
        QH_LOG_DEBUG("lease keeper of {} could not reload the job: {}", lease.job_id, job.error().to_string());
      } else if (!job->has_value() || !(*job)->lease_owner || *(*job)->lease_owner != lease.owner) {
        set_flag(lost);
        set_flag(stop);
        return;
      } else if ((*job)->cancel_requested_at_ms) {
        set_flag(stop);
      }
      // With the default 2000 ms checks and 30000 ms renewals, roughly every fifteenth check also
      // renews.
      if (Clock::now() - last_renewal < settings.renew_interval) continue;
      auto renewed = job_store_renew_lease(*store, lease, settings.lease_ms, clock_now_ms());
      if (renewed.ok()) {
        last_renewal = Clock::now();
        if (*renewed) set_flag(stop);
      } else if (lease_lost_error(renewed.error())) {
        set_flag(lost);
        set_flag(stop);
        return;
      } else {
        std::fprintf(stderr, "%s\n",
                     fmt::format("warning: could not renew the lease of {}: {}", lease.job_id,
                                 renewed.error().to_string())
                         .c_str());
      }
    }
  });
  return keeper;
}

bool job_lease_keeper_stop(JobLeaseKeeper& keeper) {
  if (keeper.channel_) {
    std::lock_guard lock(keeper.channel_->mu);
    keeper.channel_->stop_requested = true;
  }
  // The thread is notified after the lock is released; the flag was already set under the lock.
  if (keeper.channel_) keeper.channel_->cv.notify_all();
  if (keeper.thread_.joinable()) keeper.thread_.join();
  // A moved-from keeper has no lost_ and reports false.
  return keeper.lost_ && keeper.lost_->load(std::memory_order_acquire);
}

}  // namespace qh
