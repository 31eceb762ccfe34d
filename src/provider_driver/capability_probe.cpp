/*
 * Runs one version or help command of an agent program and returns its output only when every
 * bound held. The cancel flag and the shared deadline are checked first. The child then gets the
 * smaller of a per-command limit (5 seconds, or 15 when CI is set) and the time left, plus a
 * scrubbed, allow-listed environment and capped capture. A finished run must have exited with
 * status 0, stayed within the total size limit and produced valid UTF-8.
 */
#include "provider_driver/capability_probe.h"

#include <sys/wait.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "core/text.h"
#include "logging/logging.h"
#include "process_group/child_command.h"
#include "process_group/command_env.h"
#include "process_group/child_run.h"
#include "provider_driver/child_environment.h"

namespace qh {

namespace {

using Clock = std::chrono::steady_clock;

// A failed child run is logged with its cause at debug level but reported only under this message.
const char* const kReadFailed = "Could not read bounded provider help or version output";
// Spacing between size checks in the progress callback, so the two buffer sizes are not summed on
// every call.
constexpr auto kProbeSizeCheckEvery = std::chrono::milliseconds(400);

}  // namespace

Result<std::string> run_capability_probe(const std::filesystem::path& program, const std::filesystem::path& dir,
                                         const std::vector<std::string>& args, const std::atomic<bool>& cancel,
                                         Clock::time_point deadline) {
  if (cancel.load(std::memory_order_acquire)) return AppError("Capability check was cancelled");
  const auto now = Clock::now();
  // A deadline already reached refuses before any child is started.
  if (deadline <= now) return AppError("Capability check exceeded 12 seconds");
  const Clock::duration left = deadline - now;
  const Clock::duration per_command = std::getenv("CI") != nullptr ? std::chrono::seconds(15) : std::chrono::seconds(5);
  // With 3 seconds left outside CI, the limit is min(5 s, 3 s) = 3 s.
  const Clock::duration limit = std::min(per_command, left);

  ChildCommand cmd = command_scrub_agent_env(program, dir);
  command_env_allowlist(cmd, {});
  command_set_cwd_with_pwd(cmd, dir);
  cmd.args(args);
  cmd.env_set("NO_COLOR", "1");
  // The stop token watches the cancel flag during the run as well, not only at entry.
  ChildLimits limits = capture_limits(limit, StopToken::watching(cancel));
  limits.stream_cap = kProbeStreamCap;
  // Both streams together are looked at every 400 ms while the run goes on.
  auto last_size_check = Clock::now();
  limits.progress = [&last_size_check](const ChildProgress& view) -> Result<bool> {
    const auto now = Clock::now();
    if (now - last_size_check >= kProbeSizeCheckEvery) {
      last_size_check = now;
      // Checks are 400 ms apart, so output can pass the limit between them; the size is checked
      // again after the run.
      if (view.out.size() + view.err.size() > kProbeTotalLimit) {
        return AppError(fmt::format("Captured output exceeded {} bytes", kProbeTotalLimit));
      }
    }
    return false;
  };
  auto captured = run_child(cmd, limits);
  if (!captured.ok()) {
    log_record(LogLevel::Debug,
               fmt::format("capability probe {}: {}", display_path(program), captured.error().to_string()));
    return AppError(kReadFailed);
  }
  ChildRunResult& run = *captured;

  // Each stream may hold up to kProbeStreamCap, far above this total, and the callback only
  // samples, so the final sizes are checked here.
  if (run.out.size() + run.err.size() > kProbeTotalLimit) {
    return AppError("Capability help output exceeded 256 KiB");
  }
  // Any end other than a normal exit is refused, even when output was captured.
  if (run.end != ChildEnd::Exited) {
    return AppError("Provider help or version check timed out, was cancelled, or exceeded its output limit");
  }
  // A missing wait status becomes -1, which WIFEXITED rejects, so it counts as unsuccessful.
  const int status = run.wait_status.value_or(-1);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    return AppError("Provider help or version command exited unsuccessfully");
  }
  // Flags printed to either stream are found. The newline stops the last line of standard output
  // from joining the first line of standard error.
  std::string text = std::move(run.out);
  text += '\n';
  text += run.err;
  // Validation runs on the joined text, so invalid bytes in either stream refuse the whole probe.
  if (!is_valid_utf8(text)) {
    return AppError("stream did not contain valid UTF-8").context("Provider help is not valid UTF-8");
  }
  return text;
}

}  // namespace qh
