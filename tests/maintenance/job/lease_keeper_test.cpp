// Lease renewal and the lease keeper: a renewal moves the expiry only while
// the lease is held and reports a requested cancellation; the keeper tells
// the driver of a cancellation or a takeover.

#include <gtest/gtest.h>

#include <thread>

#include "core/clock.h"
#include "maintenance/job/lease_keeper.h"
#include "maintenance/job_store/job_recovery.h"
#include "maintenance/job_store/job_store_fixture.h"

namespace qh::test {
namespace {

bool raised(const std::shared_ptr<std::atomic<bool>>& flag, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (flag->load()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return flag->load();
}

class LeaseKeeperTest : public JobStoreTest {};

TEST_F(LeaseKeeperTest, RenewalMovesTheExpiryAndReportsCancellation) {
  JobRecord job = create();
  JobLease l = lease(job);
  auto renewed = job_store_renew_lease(store(), l, 120000, kT0 + 1000);
  ASSERT_TRUE(renewed.ok()) << renewed.error().to_string();
  EXPECT_FALSE(*renewed);
  EXPECT_EQ(get(job).lease_expires_at_ms, kT0 + 121000);
  move_to(l, JobState::Running);
  ASSERT_TRUE(job_store_cancel_job(store(), "local", job.job_id, "local-operator", kT0 + 2000).ok());
  EXPECT_TRUE(*job_store_renew_lease(store(), l, 120000, kT0 + 3000));
  // Another owner: the row exists, but no row changes.
  JobLease stranger = l;
  stranger.owner = "worker-2";
  auto lost = job_store_renew_lease(store(), stranger, 120000, kT0 + 4000);
  EXPECT_TRUE(failed_with<JobStoreError::LeaseLost>(lost));
  EXPECT_EQ(get(job).lease_expires_at_ms, kT0 + 123000);
}

TEST_F(LeaseKeeperTest, KeeperStopsTheRunOnACancellation) {
  JobRecord job = create();
  JobLease l = lease(job, "worker-1", clock_now_ms());
  move_to(l, JobState::Running, clock_now_ms());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  LeaseKeeperSettings settings;
  settings.check_interval = std::chrono::milliseconds(50);
  settings.renew_interval = std::chrono::milliseconds(100);
  auto keeper = job_lease_keeper_start(home(), l, stop, settings);
  ASSERT_TRUE(keeper.ok()) << keeper.error().to_string();
  ASSERT_TRUE(job_store_cancel_job(store(), "local", job.job_id, "local-operator", clock_now_ms()).ok());
  EXPECT_TRUE(raised(stop));
  EXPECT_FALSE(job_lease_keeper_stop(*keeper));
}

TEST_F(LeaseKeeperTest, KeeperNoticesATakeover) {
  JobRecord job = create();
  JobLease l = lease(job, "worker-1", clock_now_ms());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  LeaseKeeperSettings settings;
  settings.check_interval = std::chrono::milliseconds(50);
  auto keeper = job_lease_keeper_start(home(), l, stop, settings);
  ASSERT_TRUE(keeper.ok());
  exec("UPDATE jobs SET lease_owner='worker-2'");
  EXPECT_TRUE(raised(stop));
  EXPECT_TRUE(job_lease_keeper_stop(*keeper));
}

TEST_F(LeaseKeeperTest, KeeperStoppedBeforeItsFirstCheckReportsNothingLost) {
  JobRecord job = create();
  JobLease l = lease(job);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto keeper = job_lease_keeper_start(home(), l, stop, LeaseKeeperSettings{});
  ASSERT_TRUE(keeper.ok());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(job_lease_keeper_stop(*keeper));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(stop->load());
}

}  // namespace
}  // namespace qh::test
