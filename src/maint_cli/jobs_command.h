#pragma once
// The operator's local view of the maintenance job store: `maint status`,
// `get`, `events`, `cancel` and `retry`, for the tenant "local", acting as
// "local-operator". Text by default, one pretty key-sorted JSON document
// with --json.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "maintenance/policy/policy_types.h"
#include "base/result.h"
#include "core/command_context.h"
#include "maintenance/job_store/job_queries.h"
#include "maintenance/job_store/job_store_db.h"
#include "maintenance/maint_args.h"

namespace qh {

Status maint_status_run(const StatusArgs& args, CommandContext& ctx);
Status maint_get_run(const JobArgs& args, CommandContext& ctx);
Status maint_events_run(const EventsArgs& args, CommandContext& ctx);
Status maint_cancel_run(const JobArgs& args, CommandContext& ctx);
Status maint_retry_run(const RetryArgs& args, CommandContext& ctx);

// The job store of the data home; nothing, and nothing created, when no file
// is at its path. Anything there that is not a regular file (links followed)
// is refused, the error naming it.
Result<std::optional<JobStore>> open_job_store_if_present(const std::filesystem::path& data_home);

// Each value trimmed and read without regard to ASCII case: "claude" or
// "codex"; anything else fails with "--provider-order: {} is not a
// maintenance provider; use claude or codex".
Result<std::vector<PolicyProvider>> parse_provider_order_args(const std::vector<std::string>& values);

// The text of a page: one line per job and the "more" line, or the
// empty-list sentence.
std::string print_job_page(const StatusArgs& args, const JobPage& page);
// The job's block of lines.
std::string print_job_text(const JobRecord& job);

}  // namespace qh
