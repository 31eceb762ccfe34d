/*
 * Runs a shell command line or an unattended agent program as a captured child and reduces what it
 * printed to short, redacted results. Both runners build the same scrubbed agent environment,
 * optionally strip the program's own secrets, add one marker variable and wait under the options'
 * time limit. A child that cannot be started comes back as an error; a run that ended badly still
 * comes back as a result.
 */
#include "provider_driver/captured_runners.h"

#include "core/text.h"
#include "provider_driver/agent_output.h"
#include "process_group/child_command.h"
#include "provider_driver/child_environment.h"
#include "provider_driver/unattended_args.h"
#include "redact/output_redaction.h"

namespace qh {

// The runners of the task assistant take no cancel request.

std::optional<std::string_view> capture_stop_name(ChildEnd end) {
  // Both time-based ends share one name and both stop requests share another; a child that exited
  // on its own has no stop name.
  switch (end) {
    case ChildEnd::TimedOut:
    case ChildEnd::Deadline: return "timedOut";
    case ChildEnd::OutputCap: return "outputLimit";
    case ChildEnd::Cancelled:
    case ChildEnd::HookStopped: return "cancelled";
    case ChildEnd::Exited: break;
  }
  return std::nullopt;
}

std::string output_tail_chars(std::string_view text) {
  const std::string_view trimmed = trim(text);
  const size_t count = utf8_char_count(trimmed);
  if (count <= kOutputTailChars) return std::string(trimmed);
  size_t start = 0;
  // Skips whole UTF-8 characters from the front, so the cut never splits a multi-byte character;
  // 1502 characters means 2 skipped and 1500 kept.
  for (size_t skipped = 0; skipped < count - kOutputTailChars; ++skipped) {
    start += utf8_char_at(trimmed, start).size;
  }
  return "\xE2\x80\xA6" + std::string(trimmed.substr(start));
}

Result<ShellCommandResult> run_shell_command_captured(const std::filesystem::path& dir,
                                                      std::string_view command_line, CapturedRunOptions options) {
  ChildCommand command = command_scrub_agent_env("/bin/sh", dir);
  if (options.scrub) sanitized_child_env(command, *options.scrub);
  command.arg("-c").arg(std::string(command_line));
  command.env_set("CI", "1");
  QH_TRY_ASSIGN(run, run_child(command, capture_limits(options.time_limit)));
  ShellCommandResult out;
  out.command = std::string(command_line);
  // Each stream is redacted before the join, and the trim inside output_tail_chars drops the
  // joining newline when one stream is empty.
  out.output = output_tail_chars(redact_output_env_secrets(run.out) + "\n" + redact_output_env_secrets(run.err));
  out.passed = run.exit_code() == 0;
  return out;
}

Result<AgentRunResult> run_unattended_agent_captured(AgentKind agent, const std::filesystem::path& program,
                                                     const std::filesystem::path& dir, std::string prompt,
                                                     CapturedRunOptions options) {
  ChildCommand command = command_scrub_agent_env(program, dir);
  if (options.scrub) sanitized_child_env(command, *options.scrub);
  command_add_args(command, unattended_agent_args(agent, std::move(prompt)));
  command.env_set("QUILLHART_DOT", "1");
  QH_TRY_ASSIGN(run, run_child(command, capture_limits(options.time_limit)));
  AgentRunResult out;
  out.text = agent_output_extract_text(agent, redact_output_env_secrets(run.out)).value_or("");
  out.stderr_tail = output_tail_chars(redact_output_env_secrets(run.err));
  if (auto reason = capture_stop_name(run.end)) out.stop_reason = std::string(*reason);
  // A run ended by a limit or a stop request never counts as succeeded, whatever its exit code.
  out.succeeded = !out.stop_reason && run.exit_code() == 0;
  return out;
}

}  // namespace qh
