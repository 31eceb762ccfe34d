#pragma once
// One usage pass over an agent under the terminal supervisor: when its
// context window is nearly full, ask it (through the steering queue) to
// write its checkpoint; then let the cost guard price the usage and pause
// the agent at a cap.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>

#include "adapters/agent_kind.h"
#include "adapters/install/agent_install.h"
#include "checkpoint/checkpoint.h"
#include "cost_cap/cost_guard.h"

namespace qh {

// Per cent of the context window from which a checkpoint is requested.
inline constexpr float kCheckpointRequestPct = 80;
// Growth in points, and seconds, before the same session is asked again.
inline constexpr float kCheckpointRepeatPct = 10;
inline constexpr uint64_t kCheckpointRepeatSecs = 900;

// Whether a session at `pct` per cent, last asked at `mark` (if ever), is
// due for a checkpoint request at `now`. A mark in the future counts as made
// just now.
bool checkpoint_request_due(std::optional<float> pct, const std::optional<CheckpointMark>& mark, uint64_t now);

// The pass for the agent's newest session in `workspace`, the installation
// located once when the agent started. Never fails: a checkpoint request
// that fails is reported on `err` ("quillhart: checkpoint request failed:
// {}" and the line end of standard error, CR LF while it is raw); the
// guard's notice is returned when it paused the agent.
std::optional<GuardNotice> supervisor_usage_check(const std::filesystem::path& data_home, AgentKind agent,
                                                  const AgentInstall& install, uint32_t pid,
                                                  const std::filesystem::path& workspace, std::ostream& err);

}  // namespace qh
