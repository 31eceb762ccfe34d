#pragma once
// The lease keeper of a running job: a thread beside the job driver that
// renews the job's lease, notices a cancellation requested by another
// process and notices when the lease was taken away, telling the driver
// through the shared stop flag.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "base/result.h"
#include "maintenance/job_store/job_lease.h"

namespace qh {

struct LeaseKeeperSettings {
  int64_t lease_ms = kJobLeaseMs;
  std::chrono::milliseconds check_interval{2000};
  std::chrono::milliseconds renew_interval{30000};
};

class JobLeaseKeeper {
 public:
  JobLeaseKeeper(JobLeaseKeeper&&) = default;
  JobLeaseKeeper& operator=(JobLeaseKeeper&&) = default;
  // Stops the thread when it still runs.
  ~JobLeaseKeeper();

 private:
  friend Result<JobLeaseKeeper> job_lease_keeper_start(const std::filesystem::path&, const JobLease&,
                                                       std::shared_ptr<std::atomic<bool>>,
                                                       const LeaseKeeperSettings&);
  friend bool job_lease_keeper_stop(JobLeaseKeeper& keeper);

  struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    bool stop_requested = false;
  };

  JobLeaseKeeper() = default;

  std::shared_ptr<Channel> channel_;
  std::shared_ptr<std::atomic<bool>> lost_;
  std::thread thread_;
};

// Opens the keeper's own job store connection on the data home (its error
// is returned and no thread starts), then starts the thread: every
// check_interval it reloads the job (a job gone or leased to another owner
// sets `lost` and `stop` and ends the thread; a requested cancellation sets
// `stop`), and once renew_interval has passed since the last renewal it
// renews the lease for lease_ms (LeaseLost: `lost` and `stop`; another
// error: a warning on standard error and another try at the next check).
Result<JobLeaseKeeper> job_lease_keeper_start(const std::filesystem::path& data_home, const JobLease& lease,
                                              std::shared_ptr<std::atomic<bool>> stop,
                                              const LeaseKeeperSettings& settings);

// Ends the thread and waits for it; whether the lease was lost. The lease
// itself is kept.
bool job_lease_keeper_stop(JobLeaseKeeper& keeper);

}  // namespace qh
