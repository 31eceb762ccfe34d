#pragma once
// Every rule a maintenance policy and its parts must pass. Each validator
// returns the first rule that fails as an error with a fixed sentence and
// never repairs its input; callers add their own context.

#include <cstdint>
#include <string_view>
#include <vector>

#include "maintenance/policy/policy_types.h"
#include "base/result.h"

namespace qh {

Status maintenance_policy_validate(const MaintenancePolicy& policy);

// "owner/name", each part 1–100 ASCII letters, digits, ".", "_", "-", not
// "." or "..", not starting with "-".
Status maintenance_repository_validate(std::string_view name);

// A bounded, literal, canonical repository-relative path that touches no
// git metadata and no workflow file.
Status repository_path_validate(std::string_view path);
Status allowed_path_validate(const AllowedPath& entry);
Status allowed_paths_validate(const std::vector<AllowedPath>& entries);
// True when `path` equals an entry (either kind) or lies below a directory
// entry.
bool allowed_paths_cover(const std::vector<AllowedPath>& entries, std::string_view path);

Status maintenance_command_validate(const MaintenanceCommand& command);
Status maintenance_commands_validate(const std::vector<MaintenanceCommand>& commands, uint32_t attempt_timeout_secs);

// 1–32 ids of the worker-name shape, none twice; `label` names the list in
// the messages ("Reproduction IDs", "Required check IDs").
Status policy_id_list_validate(const std::vector<std::string>& ids, std::string_view label);
// True when some id names no command.
bool policy_ids_reference_commands(const std::vector<std::string>& reproduction_ids,
                                   const std::vector<std::string>& required_check_ids,
                                   const std::vector<MaintenanceCommand>& commands);

Status validate_maintenance_providers(const std::vector<PolicyProvider>& providers, uint8_t max_handoffs);
Status maintenance_budget_validate(const MaintenanceBudget& budget);

}  // namespace qh
