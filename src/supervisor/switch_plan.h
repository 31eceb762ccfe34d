#pragma once
// Where a handoff comes from, and the plan that moves work to another agent:
// resume the same agent's own session, or write a handoff and start the
// target with a prompt that points at it.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "adapters/agent_kind.h"
#include "base/result.h"
#include "handoff/handoff_source.h"
#include "supervisor/launch_plan.h"

namespace qh {

// With `from`: that agent's newest session here ("{} is not installed",
// "{} has no session for {}"). Without: the newest session of any installed
// agent, the later agent in enumeration order on an exact tie ("no agent has
// a session in {}; start one with `quillhart run <agent>`").
Result<HandoffSource> resolve_handoff_source(const std::filesystem::path& data_home, std::optional<AgentKind> from,
                                             const std::filesystem::path& workspace);

// The same choice over sources already found, in enumeration order.
std::optional<HandoffSource> newest_handoff_source(const std::vector<HandoffSource>& candidates);

// The plan for moving from `source` to `target` in `workspace`. The same
// agent resumes its own session with the note as its prompt; where its
// resume form drops a prompt, the note is printed on `err` for pasting.
// Another agent gets a fresh handoff and the takeover prompt naming its
// numbered copy (printed for pasting where the interactive form drops it).
Result<LaunchPlan> prepare_switch(const std::filesystem::path& data_home, AgentKind source, AgentKind target,
                                  const std::filesystem::path& workspace, const std::optional<std::string>& note,
                                  bool include_transcript, std::ostream& err);

}  // namespace qh
