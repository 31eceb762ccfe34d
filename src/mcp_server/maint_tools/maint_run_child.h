#pragma once
// The write side of the engine tools: a `maint run` child for a job, with
// its log under `maintenance-runs` and its reaper; the probe of whether
// `maint run` takes `--provider-order`; retry_job, which queues a stopped
// job again and starts a fresh child.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mcp_server/maint_tools/context.h"
#include "mcp_server/principal.h"

namespace qh {

struct MaintRunLaunch {
  std::string repository;
  std::string label;
  std::string job_id;
  std::string tenant_id;
  uint64_t issue_number = 0;
  std::optional<std::vector<std::string>> provider_order;  // absent: the policy's order
};

// The child's arguments after the program.
std::vector<std::string> maint_run_child_args(const MaintRunLaunch& launch);

// Whether this executable's `maint run --help` mentions --provider-order.
// Asked once per executable for the life of the process (under one lock,
// so concurrent first asks run one probe); a probe that could not run or
// ran out of time answers false and is asked again next time.
bool maint_run_supports_provider_order(const EnginePaths& paths);

// Starts the child and its reaper: {"started", "detail"}. Never fails: a
// child that cannot start fails the job instead and says why.
nlohmann::json start_maint_run_child(const EnginePaths& paths, const MaintRunLaunch& launch);

// retry_job (and maint_handoff): {"job", "requeued", "runner"}.
EngineResult retry_and_relaunch_job(const McpToolCall& call);

// maint_run_task: {"created", "job", "runner"}.
EngineResult engine_maint_run_task(const McpToolCall& call);

}  // namespace qh
