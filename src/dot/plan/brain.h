#pragma once
// The brain: an installed coding agent's program run read-only, as a
// text-in, text-out oracle that plans tasks and proposes facts. Which one
// runs (and on which model), and how one call runs it: in an empty folder of
// its own, under a time limit and an output cap, with the memory files put
// back when it touched them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/agent_kind.h"
#include "base/result.h"
#include "limits/limit_event.h"

namespace qh {

struct BrainChoice {
  AgentKind kind = AgentKind::OpenCode;
  std::filesystem::path program;
  std::optional<std::string> model;
  bool free = false;  // opencode and kilo, which run on a listed free model

  bool operator==(const BrainChoice&) const = default;
};

// The five kinds that may plan, in the order tried when none is asked for.
inline constexpr AgentKind kBrainOrder[] = {AgentKind::OpenCode, AgentKind::Kilo, AgentKind::Claude,
                                            AgentKind::Codex, AgentKind::Copilot};
bool is_brain_kind(AgentKind kind);

// Planning and fact proposals wait this long for the brain.
inline constexpr uint64_t kBrainPlanSeconds = 300;
inline constexpr uint64_t kBrainFactSeconds = 180;
// Each output stream of a brain call is cut off here (the call then fails).
inline constexpr uint64_t kBrainOutputCap = 4ull * 1024 * 1024;
// A failure detail longer than this is cut.
inline constexpr size_t kBrainDetailMaxBytes = 400;

// The brain's arguments for one prompt, and whether the prompt goes on
// standard input (else it is the last argument).
struct BrainArgs {
  std::vector<std::string> args;
  bool prompt_on_stdin = false;
};
BrainArgs brain_args(AgentKind kind, const std::optional<std::string>& model, const std::string& prompt);

// "Claude", "OpenCode", "Codex" ...: the name limit messages use.
std::string brain_display_name(AgentKind kind);

// "Claude hit its usage limit", with ", resets at 17:00" (same local day) or
// ", resets Tue 09:30" when the limit names a reset after `now_unix`.
std::string brain_limit_message(AgentKind kind, const LimitEvent& event, uint64_t now_unix);

// What a brain that failed said, as the message quotes it: its error
// report, else its standard error, else its last output line (each with its
// lines as escape_control_chars_by_line shows them), else how it ended;
// replaced by the limit message when a limit shows, else cut at 400 bytes.
// Both streams are redacted already.
std::string brain_failure_detail(AgentKind kind, std::string_view out, std::string_view err,
                                 std::optional<int> exit_code, uint64_t now_unix);

// Runs the brain once on `prompt` and returns its answer. The folder
// <data home>/brain-cwd/<uuid> is its working directory and is removed
// afterwards; user memory (and the project's, when given) is put back when
// the brain changed it. The child loses the program's own credentials and
// GitHub tokens.
Result<std::string> run_brain(const std::filesystem::path& data_home, const BrainChoice& brain,
                              const std::optional<std::filesystem::path>& project, std::string_view prompt,
                              uint64_t time_limit_seconds);

// ---- choice ----

// Whether a configured model text may be passed on: 1 to 120 bytes, not
// starting with "-", ASCII letters, digits and "-./:_" only.
bool brain_model_text_valid(std::string_view model);
// The configured model: QUILLHART_DOT_MODEL when set and not blank, else the
// user memory's "brain model" fact; an invalid one gives none.
std::optional<std::string> brain_configured_model(const std::filesystem::path& data_home);
// The free models of a `models` listing, in listing order.
std::vector<std::string> brain_free_models(std::string_view listing);
// The model a kind runs on given the configured one: a "<brain>/..." model
// is for that brain alone.
std::optional<std::string> brain_model_for(AgentKind kind, const std::optional<std::string>& model);

// The brain of a kind when it is usable today, or nothing.
std::optional<BrainChoice> dot_brain_for(const std::filesystem::path& data_home, AgentKind kind,
                                         const std::optional<std::string>& model);
// Picks the brain: the one asked for, else the first usable in brain order
// (a "<brain>/model" tried first). Kept for up to 10 minutes per process
// when asked for, when a model is set or when it is free.
Result<BrainChoice> dot_choose_brain(const std::filesystem::path& data_home, std::optional<AgentKind> requested);
// The cache's clock, for tests; reset_brain_choice_cache_for_tests forgets
// the stored choice.
void set_brain_choice_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock);
void reset_brain_choice_cache_for_tests();

// The local coding agents whose program is found, in the agents' order.
std::vector<AgentKind> dot_installed_agents(const std::filesystem::path& data_home);

// "opencode (free)", "claude (sonnet, your subscription)" ...
std::string brain_label(const BrainChoice& brain);

}  // namespace qh
