#pragma once
// Engine drivers: how the maintenance engine runs one turn of an agent's
// program (its command line, the preparation before it, the reading of its
// output) and which help commands prove the installed program still takes
// those command lines. claude and codex have one; no other agent does.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "adapters/agent_kind.h"
#include "base/result.h"

namespace qh {

struct TurnRequest {
  std::filesystem::path workspace;
  std::string prompt;
  // Shell commands the agent may run, each a program and its arguments.
  std::vector<std::vector<std::string>> allowed_commands;
  std::optional<std::string> resume_session_id;
  std::optional<std::string> model;
};

struct TurnCommand {
  std::vector<std::string> argv;  // after the program path
  std::string stdin_text;         // written to the child: always the prompt
  std::optional<std::string> session_id;

  bool operator==(const TurnCommand&) const = default;
};

// Stored as 0, 1, 2.
enum class TurnOutcome : uint8_t { Failed = 0, Succeeded = 1, Undetermined = 2 };

// Texts are trimmed, and absent rather than empty (except a failed Claude
// turn's message, which may be present and empty).
struct ParsedTurnOutput {
  std::optional<std::string> failure_message;
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  std::optional<std::string> result_text;
  std::optional<uint16_t> api_error_status;
  TurnOutcome outcome = TurnOutcome::Undetermined;

  bool operator==(const ParsedTurnOutput&) const = default;
};

// An option a help text must declare, and a value its help line must name.
struct RequiredFlag {
  std::string flag;
  std::optional<std::string> value;
};

// A help command (arguments after the program path) and the flags its output
// must declare.
struct CapabilityProbe {
  std::vector<std::string> args;
  std::vector<RequiredFlag> required_flags;
};

class ProviderDriver {
 public:
  virtual ~ProviderDriver() = default;
  virtual AgentKind agent() const = 0;
  // Fails only with "invalid provider session id" or "invalid model name".
  virtual Result<TurnCommand> turn_command(const TurnRequest& request) const = 0;
  // Extra arguments that go in front of the turn command's.
  virtual Result<std::vector<std::string>> preflight(const std::filesystem::path& program,
                                                     const std::filesystem::path& workspace,
                                                     const std::atomic<bool>& cancel) const = 0;
  virtual ParsedTurnOutput parse_output(std::string_view stdout_text) const = 0;
  virtual std::vector<CapabilityProbe> capability_probes() const = 0;
};

// The driver of claude or codex; nothing for every other agent.
const ProviderDriver* provider_driver_for(AgentKind agent);
const ProviderDriver& claude_driver();
const ProviderDriver& codex_driver();

// Checks shared by the drivers: a resume id of 1 to 128 bytes of ASCII
// letters, digits, ".", "_" and "-" not starting with "-" ("invalid provider
// session id"); a model of 1 to 100 bytes that may also hold "/" and ":"
// ("invalid model name").
Status validate_provider_session_id(std::string_view id);
Status validate_provider_model(std::string_view model);

}  // namespace qh
