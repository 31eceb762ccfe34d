/*
 * Runs one provider agent turn for a maintenance job and classifies how it ended.
 * provider_lane_run_turn finds the executable and the driver. run_maintenance_provider_turn builds
 * the argument list from the driver's preflight and turn_command and spawns the child in its own
 * process group. It feeds standard input from a detached thread and waits under the request's time
 * limit and cancel flag. classify_provider_turn then turns the capture into an outcome. Every
 * failure before or while starting the child becomes a ProviderInstallation result through
 * turn_result_unavailable, and messages, final text and output tails pass through redact_secrets.
 */
#include "maintenance/process/provider_turn.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <thread>

#include "core/clock.h"
#include "core/fd_io.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "limits/limit_detector.h"
#include "limits/terminal_escapes.h"
#include "logging/log_macros.h"
#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "process_group/child_run.h"
#include "provider_driver/child_environment.h"
#include "provider_driver/provider_driver.h"
#include "redact/redact.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Messages of a provider that could not run are cut to this.
constexpr size_t kUnavailableMessageMaxBytes = 300;
// After the provider exited, how long a descendant may hold its output.
constexpr auto kTurnExitGrace = std::chrono::milliseconds(300);

uint64_t elapsed_ms(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The trimmed, non-empty lines of a stream that are not JSON, terminal
// escapes removed.
std::vector<std::string> turn_text_lines(std::string_view stream) {
  const std::string plain = strip_terminal_escapes(utf8_lossy(stream));
  std::vector<std::string> lines;
  for (std::string_view line : text_lines(plain)) {
    line = trim(line);
    // Lines starting with "[" or "{" are skipped as JSON, so structured events are never scanned
    // as prose for limit banners or error text.
    if (line.empty() || line.front() == '[' || line.front() == '{') continue;
    lines.emplace_back(line);
  }
  return lines;
}

std::string joined_lines(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::string out;
  for (const auto* list : {&a, &b}) {
    // Error-stream lines come first, then output lines, separated by newlines. For example {"a"}
    // and {"b", "c"} join to "a\nb\nc".
    for (const auto& line : *list) out += (out.empty() ? "" : "\n") + line;
  }
  return out;
}

uint64_t now_unix() {
  const int64_t ms = clock_now_ms();
  // Milliseconds become whole seconds, and a negative clock reading is clamped to 0.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms / 1000);
}

// A limit in the output streams counts only when an agent's own banner
// (a signature of high confidence) names it; the shared, looser signatures
// are trusted only in the error text the provider reported.
std::optional<LimitEvent> flagged_limit(AgentKind agent, std::string_view lines) {
  if (lines.empty()) return std::nullopt;
  auto event = detect_usage_limit_in_text(agent, lines, now_unix());
  // Lower-confidence matches are dropped here. Only the provider's reported error text is searched
  // without this filter.
  if (event && event->confidence == LimitConfidence::High) return event;
  return std::nullopt;
}

std::optional<ProviderOutcomeKind> outcome_of_status(uint16_t status) {
  if (status == 401 || status == 403) return ProviderOutcomeKind::ProviderAuthentication;
  if (status == 402) return ProviderOutcomeKind::ProviderBilling;
  if (status == 429) return ProviderOutcomeKind::ProviderLimit;
  // Any other status, such as 400 or 404, gives no outcome, so classification falls through to the
  // text matchers.
  if (status >= 500 && status <= 599) return ProviderOutcomeKind::ProviderOutage;
  return std::nullopt;
}

// Writes the whole text to the child's standard input, then closes it; a
// failed write only ends the writing. A reader gone raises no SIGPIPE here.
void write_turn_input(UniqueFd fd, std::string text) {
  // A failed write is only logged; the child sees its input end early and the turn is judged by
  // its output alone.
  if (Status written = write_all_to_child(fd.get(), text); !written.ok()) {
    QH_LOG_DEBUG("provider input not written in full: {}", written.error().to_string());
  }
}

}  // namespace

std::string output_tail_redacted(std::string_view text) {
  const std::string redacted = redact_secrets(utf8_lossy(text)).text;
  if (redacted.size() <= kTurnTailBytes) return redacted;
  // Cutting at size minus kTurnTailBytes can land inside a multi-byte UTF-8 character. Skipping
  // continuation bytes (10xxxxxx) moves the start to the next character, so the tail can come out
  // up to three bytes shorter than kTurnTailBytes.
  size_t from = redacted.size() - kTurnTailBytes;
  while (from < redacted.size() && (static_cast<unsigned char>(redacted[from]) & 0xC0) == 0x80) ++from;
  return redacted.substr(from);
}

std::string no_error_text_message(std::optional<int> exit_code) {
  if (exit_code) return fmt::format("provider exited with status {} and no error text", *exit_code);
  return "provider stopped by a signal with no error text";
}

TurnResult turn_result_unavailable(AgentKind agent, std::vector<std::string> argv, std::string_view message,
                                   Clock::time_point start) {
  TurnResult r;
  r.agent = agent;
  r.outcome.kind = ProviderOutcomeKind::ProviderInstallation;
  // Redaction runs before the cut, so the cut works on text that is already redacted.
  r.outcome.message = truncate_with_marker(redact_secrets(message).text, kUnavailableMessageMaxBytes);
  r.argv = std::move(argv);
  r.duration_ms = elapsed_ms(start);
  return r;
}

TurnClassification classify_provider_turn(const ProviderDriver& driver, const TurnCapture& capture) {
  TurnClassification c;
  // Any end other than an exit is settled here without reading the output, so a timed-out turn is
  // ProviderTimeout even if its output shows a limit.
  switch (capture.stop) {
    case TurnStop::TimedOut: c.outcome.kind = ProviderOutcomeKind::ProviderTimeout; return c;
    case TurnStop::Cancelled: c.outcome.kind = ProviderOutcomeKind::Cancelled; return c;
    case TurnStop::OutputLimit:
      c.outcome = {ProviderOutcomeKind::ProviderFailure, "provider output exceeded the capture limit", std::nullopt};
      return c;
    case TurnStop::Exited: break;
  }
  const AgentKind agent = driver.agent();
  const ParsedTurnOutput parsed = driver.parse_output(utf8_lossy(capture.out));
  if (parsed.result_text) {
    c.final_text = truncate_with_marker(redact_secrets(*parsed.result_text).text, kTurnFinalTextMaxBytes);
  }
  c.session_ref = parsed.session_id;
  const std::vector<std::string> err_lines = turn_text_lines(capture.err);
  const std::vector<std::string> out_lines = turn_text_lines(capture.out);
  const std::string stream_lines = joined_lines(err_lines, out_lines);
  const std::string error_text = parsed.failure_message.value_or("");
  // A turn counts as completed outright only when the exit code is 0 and the driver parsed an
  // explicit success.
  if (capture.exit_code == 0 && parsed.outcome == TurnOutcome::Succeeded) {
    c.outcome.kind = ProviderOutcomeKind::Completed;
    return c;
  }
  // A limit banner can come on either stream; one on standard output must
  // not pass as a completed turn.
  if (capture.exit_code == 0 && parsed.outcome == TurnOutcome::Undetermined && !flagged_limit(agent, stream_lines)) {
    c.outcome.kind = ProviderOutcomeKind::Completed;
    return c;
  }
  std::optional<LimitEvent> limit;
  // The reported error text is searched with every signature and the streams only with
  // high-confidence ones. When both match, the error text's match is used.
  if (!trim(error_text).empty()) limit = detect_usage_limit_in_text(agent, error_text, now_unix());
  if (!limit) limit = flagged_limit(agent, stream_lines);
  if (limit) {
    // An expired login found by the limit detector is reported as an authentication failure, with
    // no reset time and no limit_kind.
    if (limit->kind == LimitKind::AuthExpired) {
      c.outcome = {ProviderOutcomeKind::ProviderAuthentication, classification_excerpt(limit->matched), std::nullopt};
    } else {
      c.outcome = {ProviderOutcomeKind::ProviderLimit, classification_excerpt(limit->matched), limit->resets_at_unix};
      c.limit_kind = limit->kind;
    }
    return c;
  }
  // API statuses are read only after limit detection. A 429 whose text names a reset keeps that
  // time, while a 429 with no detected limit still becomes ProviderLimit here, without a reset
  // time.
  if (parsed.api_error_status) {
    if (auto kind = outcome_of_status(*parsed.api_error_status)) {
      c.outcome = {*kind, classification_excerpt(error_text), std::nullopt};
      return c;
    }
  }
  std::vector<std::string_view> texts;
  // Only the reported error and the error-stream lines go to classify_provider_failure; standard
  // output lines do not.
  if (!trim(error_text).empty()) texts.push_back(error_text);
  for (const auto& line : err_lines) texts.push_back(line);
  if (auto match = classify_provider_failure(texts)) {
    c.outcome = {match->category, match->detail, std::nullopt};
    return c;
  }
  // The fallback message prefers the reported error, then the first error-stream line, then the
  // last output line, then a fixed text naming the exit status or the signal.
  std::string message;
  if (!trim(error_text).empty()) {
    message = classification_excerpt(error_text);
  } else if (!err_lines.empty()) {
    message = classification_excerpt(err_lines.front());
  } else if (!out_lines.empty()) {
    message = classification_excerpt(out_lines.back());
  } else {
    message = no_error_text_message(capture.exit_code);
  }
  c.outcome = {ProviderOutcomeKind::ProviderFailure, std::move(message), std::nullopt};
  return c;
}

TurnResult run_maintenance_provider_turn(const ProviderDriver& driver, const fs::path& executable,
                                         const MaintenanceTurnRequest& request) {
  const AgentKind agent = driver.agent();
  const auto start = Clock::now();
  const std::string_view name = agent_kind_name(agent);
  std::error_code ec;
  // A missing workspace is refused before the driver is asked for anything, so the result carries
  // no argv.
  if (!fs::is_directory(request.workspace, ec)) {
    return turn_result_unavailable(agent, {}, "workspace folder does not exist", start);
  }
  TurnRequest turn;
  turn.workspace = request.workspace;
  turn.prompt = request.package;
  turn.allowed_commands = request.commands;
  turn.resume_session_id = request.resume_session;
  auto command = driver.turn_command(turn);
  if (!command.ok()) return turn_result_unavailable(agent, {}, command.error().to_string(), start);
  // A request without a cancel flag gets a static flag that is never set, so preflight always has
  // a flag to read. The run limits below get a null pointer instead.
  static const std::atomic<bool> kNeverCancelled{false};
  const std::atomic<bool>& cancel = request.cancel ? *request.cancel : kNeverCancelled;
  auto preflight = driver.preflight(executable, request.workspace, cancel);
  if (!preflight.ok()) {
    return turn_result_unavailable(agent, command->argv,
                                   fmt::format("could not prepare {}: {}", name, preflight.error().to_string()),
                                   start);
  }
  // Preflight's arguments come first and the turn command's arguments after them.
  std::vector<std::string> argv = std::move(*preflight);
  argv.insert(argv.end(), command->argv.begin(), command->argv.end());

  ChildCommand cmd = command_scrub_agent_env(executable, request.workspace);
  cmd.args(argv).env_set("NO_COLOR", "1");
  // The hook runs after the arguments and NO_COLOR are set but before the stream and grouping
  // modes, so those four settings always override whatever it sets.
  if (request.command_hook) request.command_hook(cmd);
  // Standard input is a pipe only when the command has text for it. Otherwise it is the null
  // device, so the child cannot wait on input.
  const bool has_input = !command->stdin_text.empty();
  cmd.stdin_mode(has_input ? Stdio::Pipe : Stdio::Null)
      .stdout_mode(Stdio::Pipe)
      .stderr_mode(Stdio::Pipe)
      .grouping(ProcessGrouping::NewProcessGroup);
  auto child = cmd.spawn();
  if (!child.ok()) {
    AppError error = std::move(child).error().context("Could not start the configured executable");
    return turn_result_unavailable(agent, argv, fmt::format("could not start {}: {}", name, error.to_string()),
                                   start);
  }
  // A detached thread writes the input while run_started_child reads the output, so a large prompt
  // and large output cannot block each other on full pipes. The thread gets its own copy of the
  // text and owns the write end.
  if (has_input) std::thread(write_turn_input, child->take_stdin(), command->stdin_text).detach();

  ChildLimits limits;
  limits.time_limit = std::chrono::duration_cast<Clock::duration>(request.time_limit);
  limits.stream_cap = kTurnCaptureCap;
  // Unlike tool runs, a turn stops at the capture cap, and classify_provider_turn reports that as
  // a failure.
  limits.on_cap = CapOverflow::Stop;
  limits.exit_grace = kTurnExitGrace;
  // Descendants still in the group are killed once the provider has exited.
  limits.kill_group_after_exit = true;
  limits.stop.cancel = request.cancel.get();
  auto run = run_started_child(*child, limits);
  if (!run.ok()) {
    return turn_result_unavailable(agent, argv, fmt::format("could not start {}: {}", name, run.error().to_string()),
                                   start);
  }
  TurnCapture capture;
  switch (run->end) {
    case ChildEnd::Exited: capture.stop = TurnStop::Exited; break;
    case ChildEnd::OutputCap: capture.stop = TurnStop::OutputLimit; break;
    case ChildEnd::Cancelled: capture.stop = TurnStop::Cancelled; break;
    // Every other end, including a deadline, is treated as a time-out.
    default: capture.stop = TurnStop::TimedOut; break;
  }
  capture.exit_code = run->exit_code();
  capture.out = std::move(run->out);
  capture.err = std::move(run->err);
  TurnClassification c = classify_provider_turn(driver, capture);
  TurnResult r;
  r.agent = agent;
  r.outcome = std::move(c.outcome);
  // The outcome message is redacted here whatever classification built it from.
  r.outcome.message = redact_secrets(r.outcome.message).text;
  r.limit_kind = c.limit_kind;
  r.final_text = std::move(c.final_text);
  // A session id parsed from the output takes precedence over the one the driver's command
  // carries.
  r.session_ref = c.session_ref ? c.session_ref : command->session_id;
  r.exit_code = capture.exit_code;
  r.duration_ms = elapsed_ms(start);
  r.stdout_tail = output_tail_redacted(capture.out);
  r.stderr_tail = output_tail_redacted(capture.err);
  r.argv = std::move(argv);
  return r;
}

TurnResult provider_lane_run_turn(AgentKind agent, const std::optional<fs::path>& executable,
                                  const MaintenanceTurnRequest& request) {
  const auto start = Clock::now();
  if (!executable) {
    return turn_result_unavailable(agent, {}, fmt::format("{} is not installed", agent_kind_name(agent)), start);
  }
  // provider_driver_for can return null for an agent, which is reported as unavailable rather than
  // dereferenced.
  const ProviderDriver* driver = provider_driver_for(agent);
  if (driver == nullptr) {
    return turn_result_unavailable(
        agent, {}, fmt::format("{} has no maintenance engine driver", agent_kind_name(agent)), start);
  }
  return run_maintenance_provider_turn(*driver, *executable, request);
}

}  // namespace qh
