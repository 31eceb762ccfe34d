/*
 * Supervises one automation child through run_child, with a progress callback that acts at most
 * every kRunProgressEvery. Each step copies the redacted output into the run record, runs the
 * spending check when it is due, and saves the record. The cancel flag read back from the last
 * save is returned on every callback call, including calls between steps. The pause sentence from
 * the spending check is kept in a local and moved into progress after run_child returns.
 */
#include "automations/runner/run_process.h"

#include "automations/automation_run_store.h"
#include "automations/runner/spending_guard.h"
#include "core/clock.h"
#include "platform/platform.h"
#include "process_group/child_command.h"
#include "redact/output_redaction.h"

namespace qh {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Redaction is redone only when the captured size differs from the last size seen. Because bytes
// starts at npos, the first call always redacts, even for empty output.
const std::string& RedactedStream::update(std::string_view captured) {
  if (captured.size() != bytes) {
    text = redact_output_env_secrets(captured);
    bytes = captured.size();
  }
  return text;
}

Result<bool> run_progress_step(RunProgress& progress, std::string_view out, std::string_view err, pid_t pid,
                               int64_t started_at_ms, std::optional<std::string>& pause_in_force) {
  AutomationRun& run = progress.run;
  run.stdout_text = progress.out.update(out);
  run.stderr_text = progress.err.update(err);
  // A pause lifted from outside (SIGCONT) is no longer the run's story.
  if (pause_in_force && platform::process_is_stopped(pid) != std::optional<bool>(true)) pause_in_force.reset();
  const auto now = Clock::now();
  // Agent runs only, and at most once per kRunSpendingCheckEvery.
  if (progress.agent && now - progress.last_spending_check >= kRunSpendingCheckEvery) {
    progress.last_spending_check = now;
    if (auto pause =
            automation_spending_check(progress.data_home, *progress.agent, progress.workdir, pid, started_at_ms)) {
      run.stderr_text += "\n\nquillhart: " + pause->notice;
      pause_in_force = pause->stop_sentence;
    }
  }
  // The save reads the stored run inside its own transaction: what it found
  // is the run as stored at this step, cancel request included, so the
  // record is not read a second time.
  QH_TRY_ASSIGN(saved, automation_run_save_if_active_noting_cancel(progress.store, run));
  return saved.cancel_requested;
}

Result<ChildRunResult> run_automation_process(ChildCommand& command, std::chrono::seconds limit,
                                              const std::atomic<bool>& stop, RunProgress& progress) {
  const auto start = Clock::now();
  const int64_t started_at_ms = clock_now_ms();
  auto last_step = start;
  bool cancel_requested = false;
  std::optional<std::string> pause_in_force;
  ChildLimits limits = capture_limits(limit, StopToken::watching(stop));
  limits.progress = [&](const ChildProgress& view) -> Result<bool> {
    const auto now = Clock::now();
    if (now - last_step >= kRunProgressEvery) {
      last_step = now;
      // A failed step returns its error out of the callback.
      QH_TRY_ASSIGN(requested, run_progress_step(progress, view.out, view.err, view.pid, started_at_ms, pause_in_force));
      cancel_requested = requested;
    }
    return cancel_requested;
  };
  auto run = run_child(command, limits);
  progress.pause_in_force = std::move(pause_in_force);
  return run;
}

}  // namespace qh
