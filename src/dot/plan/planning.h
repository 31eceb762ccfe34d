#pragma once
// Planning: the brain turns the user's sentence into a plan (project, agent,
// prompt, what done means, an optional test command), which is then checked
// against what the caller allows. A rejected answer gets one second chance.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/agent_kind.h"
#include "base/result.h"
#include "dot/task_records.h"

namespace qh {

struct PlanRequest {
  std::string task;
  std::string memory;   // the memory index; may be empty
  std::string files;    // the project's file listing; empty outside a project
  std::string commits;  // recent commits; empty outside a project
  std::vector<std::filesystem::path> projects;  // the plan's project must be one of them
  std::vector<AgentKind> agents;                // the plan's agent must be one of them
  std::optional<std::filesystem::path> chosen_project;
  std::optional<AgentKind> chosen_agent;
};

// Asks the brain one prompt and returns its answer.
using BrainCall = std::function<Result<std::string>(const std::string& prompt)>;

// The first answer quoted back in the second prompt is cut here.
inline constexpr size_t kPlanQuoteMaxBytes = 1500;

// The assistant's standing instructions, which every brain prompt starts with.
std::string dot_system_prompt();
// The first planning prompt for a request.
std::string dot_plan_prompt(const PlanRequest& request);
// Plans, retrying once with the rejection quoted back; the brain's own
// errors pass through. "the brain gave an invalid plan twice" after two bad
// answers.
Result<Plan> dot_plan_task(const PlanRequest& request, const BrainCall& brain);
// The first JSON object of the answer read as a plan, its required texts
// present.
Result<Plan> dot_plan_parse(std::string_view answer);
// The user's choices put in, then the agent and project checked.
Result<Plan> dot_plan_check(Plan plan, const PlanRequest& request);
// Whether a known project and a path the brain wrote name the same place
// ("~" expanded, resolved through the file system when it exists, else
// lexically).
bool paths_same_expanded(const std::filesystem::path& known, std::string_view candidate);
// The known project that the plan's project names, if one does.
std::optional<std::filesystem::path> plan_known_project(const Plan& plan, const PlanRequest& request);

}  // namespace qh
