// The housekeeping sweep: saves that are due, resolution attempts only for
// bindings that can still become exact, and a thread that ends when told.

#include "daemon/sessions/housekeeping.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/random.h"
#include "daemon/sessions/binding_made.h"
#include "daemon/sessions/launch_preparation.h"
#include "daemon/sessions/session_output.h"
#include "daemon/sessions/session_record.h"
#include "support/log_capture.h"
#include "support/pty_sessions.h"

namespace qh {
namespace {

using namespace std::chrono_literals;

// Sessions are built directly with session_build and never launched. sb and clock are declared
// before registry, whose initializer uses both.
class Housekeeping : public ::testing::Test {
 protected:
  // Creates the records directory, builds the session with the given binding, sets its state under
  // the state mutex, then inserts it so sweeps see it.
  std::shared_ptr<DaemonSession> add(std::optional<ProviderSessionBindingSnapshot> binding, SessionState state) {
    std::filesystem::create_directories(sb.records_dir());
    auto s = session_build(uuid_v4(), sb.spec(TerminalTarget::of(AgentKind::Claude)), kOutputRingCapacity,
                           std::move(binding), sb.records_dir(), clock);
    {
      std::lock_guard lock(s->state_mutex());
      s->state().state = std::move(state);
    }
    registry.insert(s);
    return s;
  }

  // A Claude binding with absolute sandbox paths and the caller's origin.
  ProviderSessionBindingSnapshot binding(BindingOrigin origin) const {
    ProviderSessionBindingSnapshot b;
    b.token = uuid_v4();
    b.agent = AgentKind::Claude;
    b.binary_path = sb.root() / "bin" / "claude";
    b.config_dir = sb.claude_store();
    b.cwd = sb.project();
    b.origin = std::move(origin);
    return b;
  }

  test::SessionSandbox sb;
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  SessionRegistry registry{sb.records_dir(), std::make_shared<DaemonSessionLauncher>(sb.data_home()),
                           kOutputRingCapacity, 0ns, clock};
};

// An exact binding, even one whose store file is missing, an interrupted session and one with no
// binding all get no recovery_error. Only the running fresh one is resolved.
TEST_F(Housekeeping, OnlyBindingsThatCanStillBecomeExactAreTried) {
  const SessionRef missing =
      session_ref_from_parts("gone", sb.project(), sb.claude_store() / "gone.jsonl", session_time_now());
  auto exact = add(binding(ExactOrigin{missing}), SessionState::running());
  auto interrupted = add(binding(FreshOrigin{{}, {}, session_time_now()}), SessionState::interrupted("x"));
  auto fresh = add(binding(FreshOrigin{{}, {}, session_time_now()}), SessionState::running());
  auto none = add(std::nullopt, SessionState::running());
  daemon_sweep_sessions(registry);
  EXPECT_EQ(session_info_snapshot(*exact).recovery_error, std::nullopt);
  EXPECT_EQ(session_info_snapshot(*interrupted).recovery_error, std::nullopt);
  EXPECT_EQ(session_info_snapshot(*none).recovery_error, std::nullopt);
  // The fresh one was tried (and cannot tell itself from the interrupted
  // one, which never closed).
  EXPECT_EQ(session_info_snapshot(*fresh).recovery_error,
            "cannot identify this claude session safely: another new session exists for this workspace; resume an "
            "explicit native session before handing off");
}

// Two running fresh sessions make each other ambiguous. Each must leave exactly one debug line
// that names its id and the cause.
TEST_F(Housekeeping, AFailedResolutionLeavesADebugLineNamingTheSessionAndTheCause) {
  auto fresh = add(binding(FreshOrigin{{}, {}, session_time_now()}), SessionState::running());
  auto other = add(binding(FreshOrigin{{}, {}, session_time_now()}), SessionState::running());
  test::LogCapture capture;
  daemon_sweep_sessions(registry);
  for (const auto& s : {fresh, other}) {
    EXPECT_EQ(capture.count_with({s->id(), "native session not resolved", "another new session exists"}), 1u)
        << capture.dump();
  }
}

// The record is written before the output, so the stored next_seq changes only if the thread
// sweeps and saves it.
TEST_F(Housekeeping, TheThreadSweepsEveryHalfSecondUntilItIsStopped) {
  auto s = add(std::nullopt, SessionState::running());
  ASSERT_TRUE(session_write_record(*s).ok());
  session_on_output(*s, "unsaved");
  std::atomic<bool> stop{false};
  // Each sleep of the thread moves the test's clock half a second on.
  std::thread housekeeping(daemon_run_housekeeping, std::ref(registry), std::cref(stop));
  const auto stored_next = [&] {
    return session_record_parse(test::read_all(sb.records_dir() / (s->id() + ".json")))->info.next_seq;
  };
  // If the thread ignores the stop flag, join blocks and the test hangs.
  EXPECT_TRUE(test::wait_for([&] { return stored_next() == 7; }));
  stop.store(true, std::memory_order_release);
  housekeeping.join();
}

}  // namespace
}  // namespace qh
