/*
 * Checks that spawn_and_capture enforces its per-stream output cap exactly on each stream, and
 * that a program that cannot start fails with the operating system's error. capture_sh runs a
 * shell one-liner with a cancel flag that is never set, so only the limits can stop a run.
 */
#include "process_group/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "process_group/child_command.h"

namespace qh {
namespace {

using namespace std::chrono_literals;

Result<CapturedStreams> capture_sh(const std::string& script, const CaptureLimits& limits) {
  ChildCommand cmd("/bin/sh");
  cmd.arg("-c").arg(script);
  std::atomic<bool> cancel{false};
  return spawn_and_capture(cmd, limits, cancel);
}

// The per-stream cap: a stream may fill it exactly; one byte more stops the
// run with what fits.
TEST(CaptureCommandOutput, StreamCapIsExact) {
  struct CaptureCase {
    const char* script;
    CaptureStop stop;
    size_t out_size;
    size_t err_size;
  };
  // The cap and one byte past it, put into each script where CAP or OVER stands.
  const std::string cap = std::to_string(kCaptureStreamCap);
  const std::string over = std::to_string(kCaptureStreamCap + 1);
  const std::vector<CaptureCase> cases = {
      {"head -c CAP /dev/zero", CaptureStop::Exited, kCaptureStreamCap, 0},
      {"head -c OVER /dev/zero; sleep 30", CaptureStop::OutputLimit, kCaptureStreamCap, 0},
      {"head -c CAP /dev/zero >&2", CaptureStop::Exited, 0, kCaptureStreamCap},
      {"head -c OVER /dev/zero >&2; sleep 30", CaptureStop::OutputLimit, 0, kCaptureStreamCap},
  };
  CaptureLimits limits;
  // Well above the scripts' sleep 30, so an over-cap case ends on the cap, not the timer.
  limits.time_limit = 60s;
  for (const auto& c : cases) {
    std::string script = c.script;
    for (auto [name, value] : {std::pair{"CAP", cap}, std::pair{"OVER", over}}) {
      // Each script names one placeholder once, so replacing the first match is enough.
      if (const size_t at = script.find(name); at != std::string::npos) script.replace(at, std::strlen(name), value);
    }
    auto r = capture_sh(script, limits);
    ASSERT_TRUE(r.ok()) << script << ": " << r.error().to_string();
    EXPECT_EQ(r->stop, c.stop) << script;
    EXPECT_EQ(r->out.size(), c.out_size) << script;
    EXPECT_EQ(r->err.size(), c.err_size) << script;
    // An exit status exists only when the child ended by itself; a run stopped at the cap has
    // none.
    EXPECT_EQ(r->status.has_value(), c.stop == CaptureStop::Exited) << script;
  }
}

TEST(CaptureCommandOutput, AProgramThatCannotStart) {
  ChildCommand cmd("/nonexistent/program");
  std::atomic<bool> cancel{false};
  CaptureLimits limits;
  limits.time_limit = 5s;
  auto r = spawn_and_capture(cmd, limits, cancel);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Could not start the configured executable");
  EXPECT_EQ(r.error().os_error(), ENOENT);
}

}  // namespace
}  // namespace qh
