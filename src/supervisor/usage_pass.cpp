/*
 * Runs one usage pass for the supervised agent. It finds the newest session, reads its token
 * usage, may queue a checkpoint request through the steering queue, and returns whatever
 * cost_guard_check reports. Unreadable usage is logged at debug level and skips the pass. A failed
 * checkpoint request is printed on the error stream, but the cost check still runs.
 */
#include "supervisor/usage_pass.h"

#include <ostream>

#include "adapters/latest_session.h"
#include "adapters/usage/token_usage.h"
#include "core/clock.h"
#include "core/text.h"
#include "logging/log_macros.h"
#include "steering/steering_queue.h"
#include "supervisor/legacy_pty.h"

namespace qh {

namespace {

// Marks are keyed by the session's checkpoint stem. The new mark is saved only after the message
// is queued, so a failed enqueue leaves the request due on the next pass.
Status usage_pass_request_checkpoint(AgentKind agent, const std::filesystem::path& workspace,
                                     const SessionTokenUsage& usage) {
  const uint64_t now = unix_now_secs();
  QH_TRY_ASSIGN(stem, checkpoint_identity_for_session(workspace, agent, usage.session_id));
  QH_TRY_ASSIGN(state, load_checkpoint_state(workspace));
  const auto found = state.find(stem);
  const std::optional<CheckpointMark> mark =
      found == state.end() ? std::nullopt : std::optional<CheckpointMark>(found->second);
  if (!checkpoint_request_due(usage.context_percent, mark, now)) return ok_status();
  QH_TRY_ASSIGN(prompt, checkpoint_request_prompt(checkpoint_identity_new(workspace, agent, usage.session_id)));
  QH_TRY_STATUS(steering_enqueue_message(workspace, stem, prompt));
  state[stem] = CheckpointMark{*usage.context_percent, now};
  return save_checkpoint_state(workspace, state);
}

}  // namespace

bool checkpoint_request_due(std::optional<float> pct, const std::optional<CheckpointMark>& mark, uint64_t now) {
  // No percentage, or one below kCheckpointRequestPct, is never due; a NaN also fails the
  // comparison. A session with no earlier mark is due at once.
  if (!pct || !(*pct >= kCheckpointRequestPct)) return false;
  if (!mark) return true;
  // If the clock has moved back past the mark, the elapsed time counts as 0. A repeat then waits
  // the full interval.
  const uint64_t ago = now > mark->at_unix ? now - mark->at_unix : 0;
  // A repeat needs both conditions: usage must have risen by kCheckpointRepeatPct since the mark,
  // and kCheckpointRepeatSecs must have passed.
  return *pct >= mark->pct + kCheckpointRepeatPct && ago >= kCheckpointRepeatSecs;
}

std::optional<GuardNotice> supervisor_usage_check(const std::filesystem::path& data_home, AgentKind agent,
                                                  const AgentInstall& install, uint32_t pid,
                                                  const std::filesystem::path& workspace, std::ostream& err) {
  const auto session = find_latest_native_session(agent, install, workspace);
  // No persisted session means no usage to read, so neither a checkpoint nor the cost guard runs
  // on this pass.
  if (!session) return std::nullopt;
  auto usage = read_session_token_usage(agent, *session);
  if (!usage.ok()) {
    QH_LOG_DEBUG("usage pass: {}", usage.error().to_string());
    return std::nullopt;
  }
  Status requested = usage_pass_request_checkpoint(agent, workspace, *usage);
  if (!requested.ok()) {
    err << error_line("quillhart", "checkpoint request failed: " + requested.error().to_string())
        << supervisor_line_end() << std::flush;
  }
  return cost_guard_check(data_home, workspace, session->id, *usage, pid);
}

}  // namespace qh
