/*
 * Runs one queued turn of a conversation in the worker process. conversation_worker_main reloads
 * the record and leaves quietly when the turn has moved on or is no longer queued, marks it
 * "starting", then hands it to conversation_drive_turn. That function resolves the project,
 * creates or verifies the worktree, builds the prompt and checks for cancellation a last time. It
 * then runs the turn through either the Codex app-server or the ACP adapter. Both paths end by
 * saving the redacted `git status` of the worktree as the turn's changes. A failing turn is
 * written back by record_failure, but only while the row is still on that same active turn.
 */
#include "conversations/worker.h"

#include "adapters/install/agent_install.h"
#include "conversations/conversation_stop.h"
#include "provider_driver/child_environment.h"
#include "process_group/lease_watch.h"
#include "redact/output_redaction.h"
#include "conversations/codex_turn_loop.h"
#include "conversations/conversation_store.h"
#include "conversations/task_prompt.h"
#include "conversations/transport/acp.h"
#include "conversations/worktree.h"
#include "core/text.h"
#include "process_group/child_command.h"
#include "task_store/task_store.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// Upper bound on the characters of a failure message kept in the row; longer text is cut to this
// length after redaction.
constexpr size_t kRecordedErrorChars = 4096;

// Acquire load, so anything written before the flag was raised is visible once it reads true.
bool stopped(const std::atomic<bool>& stop) { return stop.load(std::memory_order_acquire); }

// The worktree's `git status --short`, redacted, or why it is missing.
void inspect_changes(Conversation& c, const fs::path& store_dir, const std::atomic<bool>& stop) {
  // After cancellation `c.changes` keeps whatever it held; no git runs.
  if (stopped(stop)) return;
  // The lambda turns any verification or git failure into a Result, so the failure becomes the
  // recorded text instead of failing the turn.
  auto status = [&]() -> Result<std::string> {
    QH_TRY_ASSIGN(worktree, conversation_worktree_verify(store_dir, c));
    QH_TRY_ASSIGN(out, run_git_cancellable(worktree, {"status", "--short", "--untracked-files=normal"}, stop));
    return redact_output_env_secrets(out.out);
  }();
  c.changes = status.ok() ? std::move(status).value()
                          : "Change inspection unavailable: " + status.error().message();
}

Result<fs::path> prepare_worktree(Conversation& c, const fs::path& project, const fs::path& store_dir,
                                  TaskStore& store, const std::atomic<bool>& stop) {
  // First turn: no worktree yet. A record with a thread id but no worktree is refused rather than
  // given a fresh worktree.
  if (!c.worktree) {
    if (c.thread_id) return AppError("A confirmed thread lost its worktree");
    return conversation_worktree_create(c, project, store_dir, store, stop);
  }
  return conversation_worktree_verify(store_dir, c);
}

Status run_codex(Conversation& c, const std::string& prompt, const fs::path& data_home, const fs::path& store_dir,
                 TaskStore& store, const std::atomic<bool>& stop, TurnStoreContext& context, const TurnClock& clock) {
  auto install = locate_agent_install(data_home, AgentKind::Codex);
  if (!install) return AppError("Codex is not installed");
  if (!c.worktree) return AppError("Missing worktree");
  ChildCommand command = command_scrub_agent_env(install->binary_path, *c.worktree);
  command.arg("app-server").arg("--stdio");
  // The child's environment loses QUILLHART_AUTOMATION.
  command.env_remove("QUILLHART_AUTOMATION");
  QH_TRY_ASSIGN(state, codex_begin_turn(c, prompt));
  // The begun turn is saved before the loop starts, so the row reflects it while the agent runs.
  QH_TRY_STATUS(conversation_save_turn(store, state.conversation));
  Status loop = codex_run_turn_loop(command, state, stop, context, clock);
  // The conversation is taken back and saved whatever the loop returned. A loop error wins over a
  // save error; changes are inspected only when both succeeded.
  c = std::move(state.conversation);
  Status saved = conversation_save_turn(store, c);
  if (!loop.ok()) return loop;
  QH_TRY_STATUS(saved);
  inspect_changes(c, store_dir, stop);
  return conversation_save_turn(store, c);
}

Status run_acp(Conversation& c, const std::string& prompt, const fs::path& store_dir, TaskStore& store,
               const std::atomic<bool>& stop, TurnStoreContext& context, const TurnClock& clock) {
  ChildCommand command(acp_adapter_program());
  if (!c.worktree) return AppError("Missing worktree");
  QH_TRY_ASSIGN(conn, acp_spawn_adapter(command, *c.worktree));
  Status cycle = acp_start_turn(conn, c, prompt);
  // The loop runs only if the turn started. The connection is closed on every path after spawning,
  // failure or not.
  if (cycle.ok()) cycle = acp_run_turn_loop(conn, c, stop, context, clock);
  acp_connection_close(conn);
  if (!cycle.ok()) return cycle;
  inspect_changes(c, store_dir, stop);
  return conversation_save_turn(store, c);
}

// After a failed turn: the failure goes into the row, unless the turn has
// moved on or already ended.
Status record_failure(TaskStore& store, const std::string& id, int64_t turn, const std::atomic<bool>& stop,
                      const AppError& failure) {
  QH_TRY_ASSIGN(c, conversation_load(store, id));
  // A newer turn or a status that is no longer active means someone else settled this turn;
  // nothing is written.
  if (c.turn != turn || !conversation_status_is_active(c.status)) return ok_status();
  // Counted as cancelled when the stop flag is up or the store reports the turn stale, otherwise
  // as failed.
  bool cancelled = stopped(stop);
  if (!cancelled) {
    QH_TRY_ASSIGN(stale, conversation_turn_is_stale(store, id, turn));
    cancelled = stale;
  }
  c.status = cancelled ? "cancelled" : "failed";
  c.pending.clear();
  // Secrets from the environment are redacted before the message is cut to kRecordedErrorChars.
  c.error = str_take_chars(redact_output_env_secrets(failure.message()), kRecordedErrorChars);
  return conversation_save_turn(store, c);
}

}  // namespace

Status conversation_drive_turn(Conversation& c, const fs::path& data_home, const fs::path& store_dir, TaskStore& store,
                               const std::atomic<bool>& stop, const std::string& conversation_id, int64_t turn,
                               const TurnClock& clock) {
  const AgentKind agent = c.revision.config.agent;
  // Only Codex and Claude pass; Codex uses run_codex and Claude falls through to run_acp.
  if (agent != AgentKind::Claude && agent != AgentKind::Codex) {
    return AppError("Conversation transport for " + std::string(agent_kind_name(agent)) +
                    " is not implemented yet; use the native terminal");
  }
  std::error_code ec;
  const fs::path project = fs::canonical(c.workspace, ec);
  if (ec) return AppError::from_errno(ec.value()).context("Project is unavailable");
  QH_TRY_ASSIGN(worktree, prepare_worktree(c, project, store_dir, store, stop));

  std::string prompt = c.request;
  // On the first turn, skills inside the project are repointed into the worktree and the full task
  // prompt is built. Later turns send the request text alone.
  if (c.turn <= 1) {
    QH_TRY_ASSIGN(revision, conversation_reroot_skills(c.revision, project, worktree));
    prompt = build_task_prompt(revision, c.request);
  }
  // Last cancellation checks before any agent process starts: the stop flag, then the store's view
  // of the turn.
  if (stopped(stop)) return AppError("Turn cancelled before Codex launch");
  QH_TRY_ASSIGN(stale, conversation_turn_is_stale(store, conversation_id, turn));
  if (stale) return AppError("Turn cancelled before Codex launch");

  TurnStoreContext context{store, conversation_id, turn};
  if (agent == AgentKind::Codex) return run_codex(c, prompt, data_home, store_dir, store, stop, context, clock);
  return run_acp(c, prompt, store_dir, store, stop, context, clock);
}

Status conversation_worker_main(const fs::path& data_home, const fs::path& store_dir,
                                const std::string& conversation_id, int64_t turn) {
  const StopFlag stop = spawn_lease_watch_thread();
  QH_TRY_ASSIGN(store, task_store_open_at(store_dir));
  QH_TRY_ASSIGN(c, conversation_load(store, conversation_id));
  // A worker started for an outdated turn, or for a row no longer queued, exits successfully
  // without touching the row.
  if (c.turn != turn || c.status != "queued") return ok_status();
  QH_TRY_ASSIGN(stale, conversation_turn_is_stale(store, conversation_id, turn));
  if (stale) return conversation_stop_turn(store, conversation_id, turn, "Turn cancelled before launch");

  c.status = "starting";
  // When the store reports the turn was not marked, the worker stops without running anything.
  QH_TRY_ASSIGN(started, conversation_mark_starting(store, conversation_id, turn, c));
  if (!started) return ok_status();
  Status driven = conversation_drive_turn(c, data_home, store_dir, store, *stop, conversation_id, turn);
  if (driven.ok()) return ok_status();
  // A failure that is recorded successfully makes the worker itself return success.
  return record_failure(store, conversation_id, turn, *stop, driven.error());
}

}  // namespace qh
