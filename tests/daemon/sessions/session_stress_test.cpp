// Many threads at once on one registry: creating, stopping, resolving,
// resuming, typing and sweeping. A watchdog ends the process if they stop
// making progress; afterwards every record still loads.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "daemon/sessions/binding_resolution.h"
#include "daemon/sessions/housekeeping.h"
#include "daemon/sessions/launch_preparation.h"
#include "daemon/sessions/record_loader.h"
#include "daemon/sessions/session_create.h"
#include "daemon/sessions/session_lifecycle.h"
#include "daemon/sessions/session_record.h"
#include "daemon/sessions/session_resume.h"
#include "process_group/process_probe.h"
#include "support/pty_sessions.h"

namespace qh {
namespace {

using namespace std::chrono_literals;

// Ends the test process when `done` is not set in time: threads that wait
// on each other for good would otherwise hang the suite.
class Watchdog {
 public:
  // The thread waits up to limit for done_; if the wait times out, it prints a message and aborts
  // the whole process.
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
            std::fputs("session stress: no progress; a deadlock is likely\n", stderr);
            std::abort();
          }
        }) {}
  // done_ is set under the lock before notifying, so the waiting predicate sees it; join then
  // waits for the watcher to return.
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

class Stress {
 public:
  explicit Stress(SessionRegistry& registry) : registry_(registry) {}

  // Picks a random session from a snapshot of the registry, or null when it is empty; the chosen
  // session may already be ended or removed by the time it is used.
  std::shared_ptr<DaemonSession> pick(std::mt19937& rng) {
    auto all = registry_.sessions();
    if (all.empty()) return nullptr;
    return all[std::uniform_int_distribution<size_t>(0, all.size() - 1)(rng)];
  }

  // What `daemon forget` does for an ended session, to make room.
  void forget_one_ended() {
    // Holds the registry's creation mutex while one ended session is chosen and removed.
    std::lock_guard creation(registry_.creation_mutex());
    for (const auto& s : registry_.sessions()) {
      const SessionInfo info = session_info_snapshot(*s);
      // Skips live sessions and sessions whose recorded process still exists.
      if (info.state.is_live() || (info.pid && process_exists(*info.pid))) continue;
      // An interrupted session with no recorded pid is skipped as well.
      if (info.state.kind == SessionState::Kind::Interrupted && !info.pid) continue;
      // At most one session goes: the loop returns after the first candidate, whether or not its
      // removal worked.
      if (session_remove_record(*s).ok()) registry_.remove(s->id());
      return;
    }
  }

 private:
  SessionRegistry& registry_;
};

TEST(SessionStress, ManyThreadsOnOneRegistryLeaveEveryRecordLoadable) {
  test::SessionSandbox sb;
  auto registry = sb.load_registry();
  ASSERT_TRUE(registry);
  // 240 s bounds the whole test, shutdown included; the work phase runs for 4 s.
  Watchdog watchdog(std::chrono::seconds(240));
  Stress stress(*registry);
  std::atomic<bool> stop{false};
  std::atomic<int> created{0};
  std::vector<std::thread> threads;

  PreparedSessionLaunch shell = shell_launch_build();
  shell.default_prog = false;
  shell.argv = {"/bin/sh", "-c", "echo hello; sleep 0.3"};
  // Two creator threads alternate shell and agent sessions by the parity of i+t. When the limit is
  // reached, they forget one ended session to make room.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        auto info = (i + t) % 2 == 0
                        ? daemon_create_prepared_handler(*registry, sb.spec(TerminalTarget::shell()), shell)
                        : daemon_create_handler(*registry, sb.spec(TerminalTarget::of(AgentKind::Claude), i % 3 != 0));
        if (info.ok()) {
          ++created;
        } else if (info.error().message().starts_with("daemon session limit reached")) {
          stress.forget_one_ended();
        }
      }
    });
  }
  // Adds a thread that applies action to a random session, then sleeps for pause, until stop is
  // set.
  const auto worker = [&](auto action, std::chrono::milliseconds pause) {
    threads.emplace_back([&, action, pause] {
      std::mt19937 rng(std::random_device{}());
      while (!stop) {
        if (auto s = stress.pick(rng)) action(*s, rng);
        std::this_thread::sleep_for(pause);
      }
    });
  };
  worker([](DaemonSession& s, std::mt19937&) { session_mark_stopped(s); }, 40ms);
  worker([&](DaemonSession& s, std::mt19937&) { (void)daemon_resolve_binding_handler(*registry, s.id()); }, 5ms);
  worker([&](DaemonSession& s, std::mt19937&) { (void)daemon_resume_handler(*registry, s.id(), 80, 24); }, 20ms);
  worker(
      [](DaemonSession& s, std::mt19937& rng) {
        // Input goes only to agent sessions; shell sessions are skipped.
        if (s.spec().target.is_shell()) return;
        const char* lines[] = {":save", ":limit", "hello"};
        (void)session_write_input(s, std::string(lines[rng() % 3]) + "\n");
      },
      5ms);
  // The sweeper runs alongside all the other workers.
  threads.emplace_back([&] {
    while (!stop) {
      daemon_sweep_sessions(*registry);
      std::this_thread::sleep_for(10ms);
    }
  });

  std::this_thread::sleep_for(4s);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(created.load(), 0);

  // Everything ends; every child is gone.
  for (const auto& s : registry->sessions()) session_mark_stopped(*s);
  // Every session must end, and its recorded process must disappear.
  for (const auto& s : registry->sessions()) {
    ASSERT_TRUE(test::wait_for_session_end(*s));
    const auto pid = session_info_snapshot(*s).pid;
    if (pid) {
      EXPECT_TRUE(test::wait_for([&] { return !process_exists(*pid); }));
    }
  }

  // A daemon starting now loads every record (read from a copy, so no save
  // still in flight is taken for an interrupted one).
  const auto copy = sb.root() / "copy";
  std::filesystem::create_directories(copy / "sessions");
  for (const auto& e : std::filesystem::directory_iterator(sb.records_dir())) {
    // Only .json files are copied, so temporary files from saves still in progress are left out.
    if (e.path().extension() == ".json") std::filesystem::copy_file(e.path(), copy / "sessions" / e.path().filename());
  }
  auto loaded = daemon_load_session_records(copy, std::make_shared<DaemonSessionLauncher>(sb.data_home()),
                                            kOutputRingCapacity, 0ns);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  // Every record must load, and the loaded count must match the live registry.
  EXPECT_EQ((*loaded)->size(), registry->size());
}

}  // namespace
}  // namespace qh
