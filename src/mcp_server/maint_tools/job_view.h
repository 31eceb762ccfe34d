#pragma once
// How engine tools show maintenance jobs: a summary in lists, the job in
// full (attempts, handoffs, checks, the pull request and the evidence as
// found on disk) for one job, and the tenant's jobs page by page.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "maintenance/job_records.h"
#include "maintenance/job_store/job_store_db.h"
#include "mcp_server/maint_tools/context.h"
#include "mcp_server/principal.h"

namespace qh {

// "not_requested", "requested" or "cancelled".
std::string_view cancellation_status_name(Cancellation cancellation);

nlohmann::json job_summary_view(const JobRecord& job, const std::optional<std::string>& correlation_id);
// {"url", "number"}: the number after the first "/pull/" when it is one.
nlohmann::json pr_view_from_url(const std::optional<std::string>& url);
nlohmann::json check_entry_view(std::string_view id, bool passed);
// One handoff per pair of consecutive rows of one attempt whose providers differ.
nlohmann::json job_handoff_views(const std::vector<JobAttemptRow>& rows);
EngineResult job_detail_view(JobStore& store, const JobRecord& job, const std::optional<std::string>& correlation_id,
                             uint64_t evidence_parse_max);

// list_jobs (and status): {"jobs", "next_cursor"}.
EngineResult engine_list_jobs(const McpToolCall& call);

}  // namespace qh
