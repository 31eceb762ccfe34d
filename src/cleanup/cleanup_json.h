#pragma once
// The pieces of the cleanup plan. A candidate path that is not UTF-8 fails
// the whole output: a plan must never name a different file than it removes.

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "cleanup/cleanup_plan.h"

namespace qh {

Result<nlohmann::json> cleanup_section_to_json(const CleanupSection& section);
Status cleanup_item_to_json(nlohmann::json& object, std::string_view key,
                            const std::vector<CleanupCandidate>& candidates);
Status json_object_put_cleanup_section(nlohmann::json& object, std::string_view key, const CleanupSection& section);

}  // namespace qh
