#pragma once
// JSON views of maintenance jobs, attempts and pull-request rows. They are
// built as in-memory values, whose objects print their keys in ascending
// byte order.

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "maintenance/job_records.h"

namespace qh {

// The state's text form as a JSON string.
nlohmann::json cli_job_state_name(JobState state);
// The category's name, or null for none.
nlohmann::json failure_category_name(std::optional<FailureCategory> category);

nlohmann::json job_to_json(const JobRecord& job);
nlohmann::json job_attempt_to_json(const std::vector<JobAttemptRow>& attempts);
nlohmann::json job_pr_to_json(const std::optional<JobPrRow>& pr);
nlohmann::json job_wait_to_json(const std::optional<ProviderWait>& wait);
// Adds `key` with the state's name, or null when there is no state.
void json_object_put_job_state(nlohmann::json& object, std::string_view key, std::optional<JobState> state);

}  // namespace qh
