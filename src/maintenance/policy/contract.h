#pragma once
// The maintenance contract: the complete statement of one job's task (the
// repository and base commit, the issue as admitted, the policy revision and
// digest it runs under, the paths it may change, the exact commands, the
// providers and the budget). It is validated on its own, admitted against
// the trusted policy (it may narrow the policy, never widen it) and rendered
// as the task prompt that provider turns receive.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/policy/policy_types.h"
#include "base/result.h"

namespace qh {

struct ContractIssue {
  uint64_t number = 0;
  std::string title;  // one line, at most 256 bytes
  std::string body;   // the complete body, at most 32768 bytes
  bool body_truncated = false;
  int64_t updated_at_ms = 0;
  std::string revision_digest;  // maintenance_issue_digest of the fields above
};

struct ContractPolicyBinding {
  std::string revision;
  std::string digest;  // maintenance_policy_digest of the trusted policy
};

struct MaintenanceContract {
  uint32_t schema_version = 1;
  RepositoryIdentity repository;
  std::string base_sha;
  ContractIssue issue;
  ContractPolicyBinding policy;
  std::vector<AllowedPath> allowed_paths;
  std::vector<std::string> regression_test_paths;
  std::vector<std::string> acceptance_criteria;
  MaintenanceCommand reproduction;
  std::vector<MaintenanceCommand> checks;
  std::vector<PolicyProvider> providers;
  MaintenanceBudget budget;
};

Status maintenance_contract_validate(const MaintenanceContract& contract);
// Validates both, then checks that the contract stays within the policy.
Status maintenance_contract_admit(const MaintenanceContract& contract, const MaintenancePolicy& policy);
// The task prompt: admission first; its error means no prompt at all.
Result<std::string> maintenance_contract_to_json(const MaintenanceContract& contract, const MaintenancePolicy& policy);
// No white space at all; used only for the size limit.
Result<std::string> maintenance_contract_to_compact_json(const MaintenanceContract& contract);

// True when the list holds a command identical in every field.
bool maintenance_command_in(const MaintenanceCommand& command, const std::vector<MaintenanceCommand>& commands);

// The paths a patch changed: 1–64, each a valid repository path, none twice,
// each inside the contract's allowed paths.
Status maintenance_patch_paths_check(const MaintenanceContract& contract, const std::vector<std::string>& paths);

// SHA-256 over the domain tag, a zero byte, the number, the update time and
// the length-prefixed title and body (integers big-endian), in lower-case
// hexadecimal.
std::string maintenance_issue_digest(uint64_t number, int64_t updated_at_ms, std::string_view title,
                                     std::string_view body);

}  // namespace qh
