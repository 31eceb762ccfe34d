/*
 * Drives one turn of an app-server child without blocking: CodexLoop owns the child's three pipes,
 * writes queued outgoing messages as JSON lines, reads stdout and stderr into bounded buffers and
 * hands each complete stdout line to codex_handle_message. Between passes it polls the store for a
 * cancelled turn and for stored answers, saves progress, and enforces the start, turn and
 * interrupt-grace limits. codex_run_turn_loop spawns the child, runs the loop, then kills the
 * process group and publishes the items whatever the outcome.
 */
#include "conversations/codex_turn_loop.h"

#include <sys/wait.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "redact/output_redaction.h"
#include "conversations/answers.h"
#include "conversations/conversation_store.h"
#include "conversations/json_access.h"
#include "core/text.h"
#include "json/strict_reader.h"
#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "process_group/pipe_reader.h"

namespace qh {

namespace {

// How often, kCodexIdleWait apart, a closed input looks for the exit.
constexpr int kExitAfterClosedInputChecks = 14;

// When the interrupt was queued and why; run ends the turn once the grace period has passed since
// `at`.
struct Interrupt {
  TurnTimePoint at;
  const char* reason;  // "cancelled" or "timedOut"
};

// Stdout's buffer keeps a partial last line between passes; stderr's keeps everything, for the
// exit message. Once eof is set the stream is not read again.
struct Stream {
  UniqueFd fd;
  std::string buffer;
  bool eof = false;
};

class CodexLoop {
 public:
  CodexLoop(ChildProcess& child, CodexTurnState& state, const std::atomic<bool>& stop, TurnStoreContext& store,
            const TurnClock& clock)
      : child_(child), state_(state), stop_(stop), store_(store), clock_(clock) {}

  Status open_streams();
  Status run();

 private:
  Conversation& conv() { return state_.conversation; }
  bool active() { return conversation_status_is_active(conv().status); }
  Status poll_store(TurnTimePoint now);
  Status send_input();
  Status read_stream(Stream& s, bool drain);
  Status take_lines();
  Status judge_exit();
  Status input_closed(AppError error);
  Status interrupted_end();

  ChildProcess& child_;
  CodexTurnState& state_;
  const std::atomic<bool>& stop_;
  TurnStoreContext& store_;
  const TurnClock& clock_;

  UniqueFd in_;
  std::string input_;
  size_t written_ = 0;
  Stream out_;
  Stream err_;
  size_t total_ = 0;
  TurnTimePoint start_{};
  TurnTimePoint last_poll_{};
  std::optional<Interrupt> interrupt_;
};

Status CodexLoop::open_streams() {
  in_ = child_.take_stdin();
  out_.fd = child_.take_stdout();
  err_.fd = child_.take_stderr();
  if (!in_) return AppError("Missing app-server input");
  if (!out_.fd) return AppError("Missing app-server output");
  if (!err_.fd) return AppError("Missing app-server diagnostics");
  if (!set_nonblocking(in_.get()).ok() || !set_nonblocking(out_.fd.get()).ok() ||
      !set_nonblocking(err_.fd.get()).ok()) {
    return AppError("Could not configure app-server streams");
  }
  return ok_status();
}

Status CodexLoop::poll_store(TurnTimePoint now) {
  QH_TRY_ASSIGN(stale, conversation_turn_is_stale(store_.store, store_.conversation_id, store_.turn));
  if (!stale) {
    // Walking a copy keeps the loop valid if answering a request changes conv().pending.
    const std::vector<PendingRequest> snapshot = conv().pending;
    for (const auto& pending : snapshot) {
      QH_TRY_ASSIGN(answer, conversation_answer_lookup(store_.store, store_.conversation_id, store_.turn, pending.id));
      if (answer) QH_TRY_STATUS(codex_answer_request(state_, pending.id, *answer));
    }
    QH_TRY_STATUS(codex_publish_items(state_));
    QH_TRY_STATUS(conversation_save_turn(store_.store, conv()));
  } else if (!interrupt_) {
    codex_queue_interrupt(state_);
    interrupt_ = Interrupt{now, "cancelled"};
  }
  last_poll_ = now;
  return ok_status();
}

Status CodexLoop::send_input() {
  // Bytes already written are dropped first, so input_ holds only what is still owed and written_
  // restarts at 0.
  input_.erase(0, written_);
  written_ = 0;
  while (!state_.outgoing.empty()) {
    input_ += json_compact(state_.outgoing.front());
    input_ += '\n';
    state_.outgoing.pop_front();
    // The check follows each appended line, so a single line past 524288 bytes fails the turn even
    // when the queue was empty.
    if (input_.size() > kCodexInputLimit) return AppError("App-server input queue exceeded 512 KiB");
  }
  if (input_.empty()) return ok_status();
  auto result = write_nonblocking(in_.get(), input_, written_);
  if (!result.ok()) {
    // EPIPE means the child's end of the pipe is gone; any other write error ends the turn at
    // once.
    if (result.error().os_error() == EPIPE) return input_closed(std::move(result).error());
    return std::move(result).error();
  }
  if (*result == PipeWrite::Refused) return AppError("Codex closed its input");
  return ok_status();
}

// A closed input most often means the app-server has exited, or is exiting
// right now: then what it said before it went is the turn's outcome, as when
// its exit is seen first. A process that only closed its input ends the turn
// with the write's error.
Status CodexLoop::input_closed(AppError error) {
  for (int i = 0; i < kExitAfterClosedInputChecks; ++i) {
    QH_TRY_ASSIGN(exited, child_.try_wait());
    if (exited) return judge_exit();
    std::this_thread::sleep_for(kCodexIdleWait);
  }
  return error;
}

// One turn of reads; `drain` reads on until the stream would block or ends.
Status CodexLoop::read_stream(Stream& s, bool drain) {
  bool over = false;
  do {
    if (s.eof) return ok_status();
    const size_t before = total_;
    // Returning false from the chunk callback once a limit is passed stops the read; e.g. stdout
    // growing past 2097152 buffered bytes trips kCodexStreamLimit, and both streams together count
    // against the total.
    QH_TRY_ASSIGN(turn, read_pipe_turn(s.fd.get(), [&](std::string_view chunk) {
      s.buffer.append(chunk);
      total_ += chunk.size();
      over = s.buffer.size() > kCodexStreamLimit || total_ > kCodexTotalOutputLimit;
      return !over;
    }));
    if (over) return AppError("Codex app-server output exceeded its limit");
    if (turn == PipeTurn::Eof) s.eof = true;
    // A pass that added no bytes ends a drain, so draining stops when the pipe has nothing more
    // ready.
    if (total_ == before) break;
  } while (drain);
  return ok_status();
}

Status CodexLoop::take_lines() {
  size_t start = 0;
  std::string& buf = out_.buffer;
  // Parsing stops once the conversation is no longer active, leaving any later lines unparsed in
  // the buffer.
  while (active()) {
    const size_t nl = buf.find('\n', start);
    if (nl == std::string::npos) break;
    const std::string_view line(buf.data() + start, nl - start);
    start = nl + 1;
    if (line.find_first_not_of(" \t\n\r\f") == std::string_view::npos) continue;
    QH_TRY_ASSIGN(value, json_parse_strict(line));
    QH_TRY_STATUS(codex_handle_message(state_, value));
  }
  // The consumed prefix is erased once per call, leaving a trailing partial line for the next
  // read.
  buf.erase(0, start);
  return ok_status();
}

// The app-server exited while the turn is active. What it wrote before it
// went is read first: a `turn/completed` among it ends the turn normally.
Status CodexLoop::judge_exit() {
  QH_TRY_STATUS(read_stream(out_, true));
  QH_TRY_STATUS(read_stream(err_, true));
  QH_TRY_STATUS(take_lines());
  // A completion found in this final output ends the turn normally despite the exit.
  if (!active()) return ok_status();
  // An unknown wait status shows as -1; an exit with code 1 reads "exit status: 1", a kill by
  // signal 9 "signal: 9".
  const int status = child_.exit_status().value_or(-1);
  std::string code = fmt::format("wait status {}", status);
  if (WIFEXITED(status)) {
    code = fmt::format("exit status: {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    code = fmt::format("signal: {}", WTERMSIG(status));
  }
  return AppError(fmt::format("Codex app-server exited before completing this turn ({}): {}", code,
                              str_take_chars(redact_output_env_secrets(err_.buffer), kDiagnosticsExcerptChars)));
}

Status CodexLoop::interrupted_end() {
  // The interrupt's reason becomes the final status and open requests are dropped; only a timeout
  // also sets an error text.
  conv().status = interrupt_->reason;
  conv().pending.clear();
  if (std::string_view(interrupt_->reason) == "timedOut") conv().error = "This turn exceeded its 30-minute limit";
  return ok_status();
}

Status CodexLoop::run() {
  start_ = clock_.now();
  last_poll_ = start_;
  for (;;) {
    // A turn that has ended returns before the store is polled again: the
    // app-server's own final status ("interrupted" for a cancelled turn) is
    // never saved, and the final save, with the worktree's changes, is the
    // caller's.
    if (!active()) return interrupt_ ? interrupted_end() : ok_status();
    TurnTimePoint now = clock_.now();
    // Polls at most every 150 ms; the clock is read again afterwards because polling takes time.
    if (now - last_poll_ >= kTurnPollInterval) QH_TRY_STATUS(poll_store(now));
    now = clock_.now();
    // The interrupt is queued once: it is cancelled when stop is set, otherwise the 1800-second
    // limit has passed and it is timedOut.
    if (!interrupt_ && (stop_.load(std::memory_order_acquire) || now - start_ >= kTurnLimit)) {
      codex_queue_interrupt(state_);
      interrupt_ = Interrupt{now, stop_.load(std::memory_order_acquire) ? "cancelled" : "timedOut"};
    }
    // After 2 seconds of grace the turn ends with the interrupt's reason even while the
    // conversation is still active.
    if (interrupt_ && now - interrupt_->at >= kInterruptGrace) return interrupted_end();
    // Until provider_turn_id is set, the turn must start within 60 seconds.
    if (!conv().provider_turn_id && now - start_ >= kCodexStartLimit) {
      return AppError(
          "Codex app-server did not start a turn within 60 seconds; check its installed version, login and "
          "integrations");
    }
    QH_TRY_STATUS(send_input());
    QH_TRY_STATUS(read_stream(out_, false));
    QH_TRY_STATUS(read_stream(err_, false));
    QH_TRY_STATUS(take_lines());
    if (!active()) continue;
    QH_TRY_ASSIGN(exited, child_.try_wait());
    if (exited) {
      QH_TRY_STATUS(judge_exit());
      // judge_exit returns an error unless the conversation became inactive, so continuing lets
      // the loop top end the turn.
      continue;
    }
    const bool unwritten = written_ < input_.size();
    // Ended streams are passed as -1 so they are not waited on; input is watched only while bytes
    // remain unwritten, and the 15 ms timeout keeps the limits checked.
    wait_for_pipes({out_.eof ? -1 : out_.fd.get(), err_.eof ? -1 : err_.fd.get()}, unwritten ? in_.get() : -1,
                   kCodexIdleWait);
  }
}

}  // namespace

Status codex_run_turn_loop(ChildCommand& command, CodexTurnState& state, const std::atomic<bool>& stop,
                           TurnStoreContext& store, const TurnClock& clock) {
  command.stdin_mode(Stdio::Pipe).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
  command.grouping(ProcessGrouping::NewProcessGroup);
  auto spawned = command.spawn();
  if (!spawned.ok()) return std::move(spawned).error().context("Could not start Codex app-server");
  ChildProcess child = std::move(spawned).value();
  Status outcome = ok_status();
  {
    CodexLoop loop(child, state, stop, store, clock);
    outcome = loop.open_streams();
    if (outcome.ok()) outcome = loop.run();
    // The loop's descriptors close here, before the group is killed.
  }
  // Runs on every path after a successful spawn, including a failed open_streams.
  child_kill_group_and_reap(child);
  Status published = codex_publish_items(state);
  // The loop's error wins over a publishing error; on success the publishing status is returned.
  if (!outcome.ok()) return outcome;
  return published;
}

}  // namespace qh
