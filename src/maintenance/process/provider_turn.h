#pragma once
// One unattended turn of a provider agent in a job workspace, reduced to
// one outcome: the only place the maintenance engine starts a provider.
// The agent's engine driver gives the command line and reads the output;
// this runner starts it in a process group of its own, feeds the package on
// standard input, captures both streams (2 MiB each), obeys the turn's time
// limit and the job's cancel flag, kills the whole group at the end, and
// classifies what happened.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/agent_kind.h"
#include "limits/limit_event.h"
#include "provider_driver/outcome.h"

namespace qh {

class ChildCommand;
class ProviderDriver;

// Kept per stream; a provider that prints more is stopped.
inline constexpr size_t kTurnCaptureCap = 2 * 1024 * 1024;
// The provider's final text and the output tails that leave the runner.
inline constexpr size_t kTurnFinalTextMaxBytes = 16384;
inline constexpr size_t kTurnTailBytes = 8192;

struct MaintenanceTurnRequest {
  std::filesystem::path workspace;
  std::string package;  // what the provider is asked to do
  std::optional<std::string> resume_session;
  // The reproduction and the required checks, program first.
  std::vector<std::vector<std::string>> commands;
  // Applied to the prepared command just before it starts.
  std::function<void(ChildCommand&)> command_hook;
  std::shared_ptr<const std::atomic<bool>> cancel;
  std::chrono::nanoseconds time_limit{std::chrono::hours(1)};
};

// What one turn came to. The outcome's kind is the turn's outcome
// (provider_limit for a detected limit, provider_timeout for the time
// limit, provider_installation when the provider could not be prepared or
// started); every text is redacted.
struct TurnResult {
  AgentKind agent = AgentKind::Claude;
  ProviderOutcome outcome;
  std::optional<LimitKind> limit_kind;
  std::optional<std::string> final_text;  // at most 16 KiB, cut with the marker
  std::optional<std::string> session_ref;
  std::optional<int> exit_code;
  uint64_t duration_ms = 0;
  std::string stdout_tail;  // the last 8 KiB, from a character boundary
  std::string stderr_tail;
  std::vector<std::string> argv;  // preflight arguments, then the turn's
};

// Runs the turn with the agent's driver and program. Never fails: every
// failure is an outcome.
TurnResult run_maintenance_provider_turn(const ProviderDriver& driver, const std::filesystem::path& executable,
                                         const MaintenanceTurnRequest& request);

// The lane's turn: "{agent} is not installed" without a program, "{agent}
// has no maintenance engine driver" for an agent without one (both
// provider_installation), else run_maintenance_provider_turn.
TurnResult provider_lane_run_turn(AgentKind agent, const std::optional<std::filesystem::path>& executable,
                                  const MaintenanceTurnRequest& request);

// The runner's pieces, for the turn loop and its tests.
TurnResult turn_result_unavailable(AgentKind agent, std::vector<std::string> argv, std::string_view message,
                                   std::chrono::steady_clock::time_point start);
// The text redacted as a whole, then its last 8 KiB from a character
// boundary (a cut never keeps the rest of a secret whose start it dropped).
std::string output_tail_redacted(std::string_view text);
// "provider exited with status {} and no error text", or, without a code,
// "provider stopped by a signal with no error text".
std::string no_error_text_message(std::optional<int> exit_code);

// How a finished turn is read; the pieces of a run the classifier sees.
enum class TurnStop : uint8_t { Exited, TimedOut, Cancelled, OutputLimit };
struct TurnCapture {
  TurnStop stop = TurnStop::Exited;
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};
struct TurnClassification {
  ProviderOutcome outcome;
  std::optional<LimitKind> limit_kind;
  std::optional<std::string> final_text;
  std::optional<std::string> session_ref;
};
TurnClassification classify_provider_turn(const ProviderDriver& driver, const TurnCapture& capture);

}  // namespace qh
