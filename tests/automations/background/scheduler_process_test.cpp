// The foreground scheduler in this process: its status line, its signal
// handlers put back afterwards, and one owner of the handlers at a time.

#include "automations/background/scheduler_process.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "automations/background/control_client.h"
#include "automations/background/scheduler_socket.h"
#include "core/data_home.h"
#include "core/files.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

using namespace std::chrono_literals;

// Counts calls to the test's own SIGINT handler: it must stay 0 while the scheduler holds SIGINT
// and become 1 once the earlier action is back.
std::atomic<int> g_seen{0};
extern "C" void count_signal(int) { g_seen.fetch_add(1); }

// Asks the scheduler for its status over the control channel every 10 ms for up to 60 s; a failed
// request counts as not running yet, and the result is false only on timeout.
bool wait_running(const std::filesystem::path& dir) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    auto status = scheduler_control_request(quillhart_home_dir(), dir, {ControlRequest::Status{}});
    if (status.ok() && status.value().running) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ForegroundScheduler, InterruptStopsItAndPutsTheOldHandlerBack) {
  test::TempDir tmp;
  // Installs count_signal as the SIGINT action and keeps the action it replaced in before, so it
  // can be put back when the test ends.
  struct sigaction mine {};
  mine.sa_handler = count_signal;
  sigemptyset(&mine.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGINT, &mine, &before), 0);

  std::ostringstream out;
  // Runs the scheduler on another thread, because it blocks until interrupted and this thread has
  // to send the signal.
  auto run = std::async(std::launch::async,
                        [&] { return run_scheduler_in_foreground(quillhart_home_dir(), tmp.path(), out); });
  ASSERT_TRUE(wait_running(tmp.path()));
  // Only one foreground scheduler owns the handlers.
  std::ostringstream second_out;
  // A second foreground scheduler, even for a different directory, is refused while the first one
  // is running.
  auto second = run_scheduler_in_foreground(quillhart_home_dir(), tmp / "other", second_out);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().to_string(), "A foreground scheduler already owns the process signal handlers");

  // The scheduler's handler takes this signal, so count_signal does not run and g_seen stays 0.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  Status result = run.get();
  EXPECT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(g_seen.load(), 0);
  const std::string printed = out.str();
  // The only newline is the last character, so exactly one status line was printed.
  EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
  EXPECT_EQ(printed.rfind("{\"running\":true,\"message\":\"Background scheduler running;", 0), 0u) << printed;
  auto socket = scheduler_socket_path(quillhart_home_dir(), tmp.path());
  ASSERT_TRUE(socket.ok());
  // Shutdown removes the control socket.
  EXPECT_FALSE(path_exists_no_follow(socket.value()));

  // The earlier action is back.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  // The second signal now reaches count_signal; the loop polls for up to 10 s instead of assuming
  // the delivery has already happened.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; g_seen.load() == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(g_seen.load(), 1);
  ::sigaction(SIGINT, &before, nullptr);
}

}  // namespace
}  // namespace qh
