// The control socket served in this process from a runner state the test
// drives, and reached through the real client on the real socket path.

#include "automations/background/control_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "automations/background/control_client.h"
#include "automations/background/scheduler_launcher.h"
#include "automations/background/scheduler_socket.h"
#include "automations/background/scheduler_stop.h"
#include "core/data_home.h"
#include "core/fd_io.h"
#include "core/local_server.h"
#include "core/unix_socket.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kOwner = "0d5a7f62-9b1c-4e3d-8f2a-1b2c3d4e5f60";

// How a server comes to the socket path: the path cleared first, or its
// socket bound beside it and renamed over the one there, so that a client
// finds one server or the other at every moment.
enum class Arrival { Fresh, TakeOver };

// A control server on the store directory's real socket path, answering
// from a runner state whose status the test sets; stopped at the end. Its
// socket file is removed when serving ends.
class ServedState {
 public:
  explicit ServedState(const fs::path& dir, const std::atomic<bool>* external = nullptr,
                       std::string owner = kOwner, Arrival arrival = Arrival::Fresh)
      : dir_(dir) {
    state_ = runner_state_new(dir, "/bin/false", std::move(owner));
    runner_set_status(*state_, true, "Running here");
    auto path = scheduler_socket_path(quillhart_home_dir(), dir);
    EXPECT_TRUE(path.ok());
    path_ = path.value();
    const fs::path bound = arrival == Arrival::TakeOver ? fs::path(path_.string() + ".next") : path_;
    ::unlink(bound.c_str());
    auto listener = local_server_bind(bound);
    EXPECT_TRUE(listener.ok());
    if (arrival == Arrival::TakeOver) {
      EXPECT_EQ(::rename(bound.c_str(), path_.c_str()), 0);
    }
    listener_ = std::move(listener).value();
    thread_ = std::thread([this, external] {
      result_ = serve_scheduler_control(*state_, listener_.fd(), stop_requested_, external, nullptr);
      // As the scheduler does once serving ends.
      ::unlink(path_.c_str());
    });
  }
  ~ServedState() { (void)finish(); }

  // Makes the runner report not running and waits for the server to end.
  Status finish() {
    runner_set_status(*state_, false, "Automation runner stopped.");
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  RunnerState& state() { return *state_; }
  const fs::path& socket() const { return path_; }
  bool stop_requested() const { return stop_requested_.load(); }

 private:
  fs::path dir_;
  fs::path path_;
  std::shared_ptr<RunnerState> state_;
  LocalListener listener_;
  std::atomic<bool> stop_requested_{false};
  Status result_ = ok_status();
  std::thread thread_;
};

// Sends raw bytes (closing the sending side after them when asked) and
// returns the reply line the server wrote.
std::string exchange(const fs::path& socket, std::string_view bytes, bool close_write = false) {
  auto fd = unix_stream_connect(socket);
  EXPECT_TRUE(fd.ok());
  EXPECT_TRUE(write_all(fd.value().get(), bytes).ok());
  if (close_write) ::shutdown(fd.value().get(), SHUT_WR);
  auto reply = read_line_until(fd.value().get(), 65536, Clock::now() + 10s);
  EXPECT_TRUE(reply.ok());
  return reply.ok() ? reply.value() : "";
}

std::string error_reply(std::string_view text) {
  return control_reply_line({std::nullopt, std::string(text)});
}

TEST(SchedulerControl, StatusAndStopThroughTheClient) {
  test::TempDir tmp;
  ServedState served(tmp.path());
  auto status = scheduler_control_request(quillhart_home_dir(), tmp.path(), {ControlRequest::Status{}});
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  EXPECT_TRUE(status.value().running);
  EXPECT_EQ(status.value().owner, kOwner);
  EXPECT_EQ(status.value().message, "Running here");

  auto wrong = scheduler_control_request(quillhart_home_dir(), tmp.path(), {ControlRequest::Stop{"someone-else"}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().to_string(), "Scheduler owner changed; refresh before stopping it");
  EXPECT_FALSE(served.state().stop.load());

  auto stopping = scheduler_control_request(quillhart_home_dir(), tmp.path(), {ControlRequest::Stop{kOwner}});
  ASSERT_TRUE(stopping.ok());
  EXPECT_EQ(stopping.value().message, kSchedulerStoppingMessage);
  EXPECT_TRUE(stopping.value().running);
  EXPECT_TRUE(served.state().stop.load());
  // Until the runner has finished, status still shows it running.
  auto after = scheduler_control_request(quillhart_home_dir(), tmp.path(), {ControlRequest::Status{}});
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after.value().running);
  EXPECT_EQ(after.value().message, "Running here");

  EXPECT_TRUE(served.finish().ok());
}

TEST(SchedulerControl, BadRequestsGetAnErrorReplyAndTheServerGoesOn) {
  test::TempDir tmp;
  ServedState served(tmp.path());
  const std::string status_line = R"({"action":"status"})";
  struct ControlServerCase {
    std::string bytes;
    bool close_write;
    std::string reply;
  };
  const std::vector<ControlServerCase> cases = {
      // 8,192 bytes with the line feed are read; 8,193 are one too many.
      {status_line + std::string(8191 - status_line.size(), ' ') + "\n", false, ""},
      {status_line + std::string(8192 - status_line.size(), ' ') + "\n", false,
       error_reply("Invalid scheduler control message")},
      {status_line, true, error_reply("Invalid scheduler control message")},
      {R"({"action":"stop","owner":"x","force":true})"
       "\n",
       false, "unknown field `force`"},
      {"not json\n", false, "\"status\":null"},
  };
  for (const auto& c : cases) {
    const std::string reply = exchange(served.socket(), c.bytes, c.close_write);
    if (c.reply.empty()) {
      EXPECT_NE(reply.find("\"running\":true"), std::string::npos) << reply;
    } else {
      EXPECT_NE(reply.find(c.reply), std::string::npos) << reply;
    }
  }
  EXPECT_FALSE(served.state().stop.load());
  EXPECT_TRUE(scheduler_control_request(quillhart_home_dir(), tmp.path(), {ControlRequest::Status{}}).ok());
}

// A peer that says nothing, or trickles its request, is answered with an
// error within the half second, and the next client is served.
TEST(SchedulerControl, SilentAndTricklingPeersAreBoundedPerRequest) {
  test::TempDir tmp;
  ServedState served(tmp.path());
  auto silent = unix_stream_connect(served.socket());
  ASSERT_TRUE(silent.ok());
  auto silent_reply = read_line_until(silent.value().get(), 65536, Clock::now() + 10s);
  ASSERT_TRUE(silent_reply.ok());
  EXPECT_NE(silent_reply.value().find("\"status\":null,\"error\":"), std::string::npos) << silent_reply.value();

  auto slow = unix_stream_connect(served.socket());
  ASSERT_TRUE(slow.ok());
  std::atomic<bool> cut{false};
  std::thread trickle([&] {
    const std::string line = R"({"action":"status"})";
    for (char c : line) {
      // The server hangs up while this thread still writes: the write after
      // that must fail with EPIPE, not end the test process with SIGPIPE.
      if (cut || !write_all_to_child(slow.value().get(), std::string_view(&c, 1)).ok()) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  // The whole line would take two seconds; the server gives up at half a
  // second, before the line is complete, so it never sees a valid request.
  auto slow_reply = read_line_until(slow.value().get(), 65536, Clock::now() + 10s);
  cut = true;
  trickle.join();
  ASSERT_TRUE(slow_reply.ok());
  EXPECT_NE(slow_reply.value().find("\"status\":null,\"error\":"), std::string::npos) << slow_reply.value();

  EXPECT_TRUE(scheduler_control_request(quillhart_home_dir(), tmp.path(), {ControlRequest::Status{}}).ok());
}

TEST(SchedulerControl, ExternalStopFlagStopsTheRunnerAndEndsCleanly) {
  test::TempDir tmp;
  std::atomic<bool> signal_flag{false};
  ServedState served(tmp.path(), &signal_flag);
  signal_flag = true;
  for (auto deadline = Clock::now() + 10s; !served.state().stop.load() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(served.state().stop.load());
  EXPECT_TRUE(served.stop_requested());
  EXPECT_TRUE(served.finish().ok());
}

TEST(SchedulerControl, RunnerEndingWithoutAStopIsTheServersError) {
  test::TempDir tmp;
  ServedState served(tmp.path());
  auto result = served.finish();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "Automation runner stopped.");
}

TEST(SchedulerControl, ClientRefusesEndpointsThatAreNotPrivateSockets) {
  test::TempDir tmp;
  {
    ServedState served(tmp.path());
    ::chmod(served.socket().c_str(), 0660);
    auto loose = scheduler_control_request(quillhart_home_dir(), tmp.path(), {ControlRequest::Status{}});
    ASSERT_FALSE(loose.ok());
    EXPECT_EQ(loose.error().to_string(), "Scheduler control endpoint is not a private socket");
    ::chmod(served.socket().c_str(), 0600);
    if (::geteuid() == 0) {
      ASSERT_EQ(::lchown(served.socket().c_str(), 65534, 65534), 0);
      auto foreign = scheduler_control_request(quillhart_home_dir(), tmp.path(), {ControlRequest::Status{}});
      ASSERT_FALSE(foreign.ok());
      EXPECT_EQ(foreign.error().to_string(), "Scheduler control endpoint is not a private socket");
    }
  }
  auto path = scheduler_socket_path(quillhart_home_dir(), tmp.path());
  ASSERT_TRUE(path.ok());
  std::ofstream(path.value()) << "x";
  auto regular = scheduler_control_request(quillhart_home_dir(), tmp.path(), {ControlRequest::Status{}});
  ::unlink(path.value().c_str());
  ASSERT_FALSE(regular.ok());
  EXPECT_EQ(regular.error().to_string(), "Scheduler control endpoint is not a private socket");

  auto missing = scheduler_control_request(quillhart_home_dir(), tmp.path(), {ControlRequest::Status{}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_error(), ENOENT);
}

TEST(SchedulerControl, ToolStatusFallsBackToTheRememberedTextOrTheFixedOne) {
  test::TempDir tmp;
  SchedulerLauncher launcher(quillhart_home_dir(), tmp.path(), "/bin/false");
  const SchedulerStatus none = scheduler_status_for_tools(launcher);
  EXPECT_FALSE(none.running);
  EXPECT_EQ(none.owner, "");
  EXPECT_EQ(none.message, kSchedulerUnavailableMessage);
  launcher.set_last_start_error("Background scheduler unavailable: boom");
  EXPECT_EQ(scheduler_status_for_tools(launcher).message, "Background scheduler unavailable: boom");

  ServedState served(tmp.path());
  const SchedulerStatus live = scheduler_status_for_tools(launcher);
  EXPECT_TRUE(live.running);
  EXPECT_EQ(live.owner, kOwner);
}

TEST(SchedulerStop, NoSchedulerIsAlreadyStopped) {
  test::TempDir tmp;
  EXPECT_TRUE(scheduler_stop(quillhart_home_dir(), tmp.path()).ok());
}

TEST(SchedulerStop, SocketFileWithoutAnAnswerIsNotTouched) {
  test::TempDir tmp;
  auto path = scheduler_socket_path(quillhart_home_dir(), tmp.path());
  ASSERT_TRUE(path.ok());
  {
    // A socket left behind by a scheduler that died: nothing listens.
    auto listener = local_server_bind(path.value());
    ASSERT_TRUE(listener.ok());
  }
  auto result = scheduler_stop(quillhart_home_dir(), tmp.path());
  ::unlink(path.value().c_str());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Could not verify scheduler ownership; no process was signalled");
  EXPECT_GE(result.error().chain().size(), 2u);
}

TEST(SchedulerStop, WaitsForTheRunnerToReportStopped) {
  test::TempDir tmp;
  ServedState served(tmp.path());
  std::thread runner([&] {
    while (!served.state().stop.load()) std::this_thread::sleep_for(5ms);
    runner_set_status(served.state(), false, "Automation runner stopped.");
  });
  EXPECT_TRUE(scheduler_stop(quillhart_home_dir(), tmp.path(), {10s, 10ms}).ok());
  runner.join();
}

// A scheduler that took over while the stop was waited for is left alone.
TEST(SchedulerStop, NewOwnerIsNotStopped) {
  test::TempDir tmp;
  auto first = std::make_unique<ServedState>(tmp.path());
  std::unique_ptr<ServedState> second;
  // The new owner's socket replaces the old one in one step: a stop that
  // found no socket in between would rightly take the scheduler for gone.
  std::thread takeover([&] {
    while (!first->state().stop.load()) std::this_thread::sleep_for(5ms);
    second = std::make_unique<ServedState>(tmp.path(), nullptr, "7e1f0c4d-2a3b-4c5d-9e8f-0a1b2c3d4e5f",
                                           Arrival::TakeOver);
  });
  auto result = scheduler_stop(quillhart_home_dir(), tmp.path(), {10s, 10ms});
  takeover.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "Scheduler owner changed while stopping; the new owner was not stopped");
  EXPECT_FALSE(second->state().stop.load());
}

TEST(SchedulerStop, UnconfirmedShutdownFailsAfterTheLimit) {
  test::TempDir tmp;
  ServedState served(tmp.path());
  auto result = scheduler_stop(quillhart_home_dir(), tmp.path(), {300ms, 10ms});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(),
            "Scheduler has not confirmed shutdown; retained workers were not killed by PID");
  EXPECT_TRUE(served.state().stop.load());
}

}  // namespace
}  // namespace qh
