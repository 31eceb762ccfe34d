#pragma once
// Running an agent program (or a shell command line) and capturing its
// output, for the task assistant and the automations: a shell command line
// (the assistant's test step), one unattended agent prompt (its run step),
// the tail of an output that messages quote, and the name a run record gives
// a run that did not end by itself.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/agent_kind.h"
#include "base/result.h"
#include "process_group/child_env.h"
#include "process_group/child_run.h"

namespace qh {

inline constexpr std::chrono::seconds kShellCommandLimit{900};
inline constexpr std::chrono::seconds kUnattendedAgentLimit{1800};
inline constexpr size_t kOutputTailChars = 1500;

struct ShellCommandResult {
  std::string command;  // the command line as received
  std::string output;   // the tail of the redacted standard output and standard error
  bool passed = false;  // exited by itself with code 0
};

struct AgentRunResult {
  std::string stderr_tail;
  std::string text;  // the agent's answer; empty when it gave none
  std::optional<std::string> stop_reason;  // "timedOut" or "outputLimit"
  bool succeeded = false;
};

// How long a captured run may take and which of the program's own secrets
// its child does not inherit (nothing removed when unset).
struct CapturedRunOptions {
  std::chrono::seconds time_limit{};
  std::optional<ChildEnvScrub> scrub;
};

// "/bin/sh" "-c" `command_line` in `dir` with CI=1, within 15 minutes unless
// the options say otherwise.
Result<ShellCommandResult> run_shell_command_captured(const std::filesystem::path& dir, std::string_view command_line,
                                                      CapturedRunOptions options = {kShellCommandLimit, {}});

// The agent's unattended command line for `prompt` in `dir` with
// QUILLHART_DOT=1, within 30 minutes unless the options say otherwise.
Result<AgentRunResult> run_unattended_agent_captured(AgentKind agent, const std::filesystem::path& program,
                                                     const std::filesystem::path& dir, std::string prompt,
                                                     CapturedRunOptions options = {kUnattendedAgentLimit, {}});

// "timedOut" (the time limit or a deadline), "outputLimit" or "cancelled"
// (the stop flag or the progress hook); nothing for a child that exited by
// itself.
std::optional<std::string_view> capture_stop_name(ChildEnd end);

// Trimmed; longer than 1500 characters: "…" and the last 1500 characters.
std::string output_tail_chars(std::string_view text);

}  // namespace qh
