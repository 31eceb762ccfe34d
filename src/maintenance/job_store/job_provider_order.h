#pragma once
// An operator's provider order for one local job (`job_provider_orders`);
// while none is saved, the policy's order applies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "maintenance/job_store/job_store_db.h"

namespace qh {

// The saved names in stored order, or nothing when the job has no order.
Result<std::optional<std::vector<std::string>>> job_store_get_provider_order(JobStore& store, std::string_view job_id);
// Saves the order (1 to 8 names of 1 to 32 lower-case letters), or clears it
// when given nothing; either way a note is added to the job's events.
Status job_store_set_provider_order(JobStore& store, std::string_view job_id,
                                    const std::optional<std::vector<std::string>>& providers, int64_t now_ms);

}  // namespace qh
