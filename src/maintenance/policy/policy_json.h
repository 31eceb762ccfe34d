#pragma once
// The JSON forms of a maintenance policy and intake: the strict reader of
// `policy.json`, the canonical compact text its digest is taken over, and
// the pretty layout enrollment writes. Keys always come in the records'
// declared order.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/policy/policy_types.h"
#include "base/result.h"

namespace qh {

class JsonWriter;

// Largest policy text read, and largest canonical policy accepted.
inline constexpr size_t kMaxPolicyBytes = 131072;

// Size check, then the JSON object (every key required, none twice, no
// other key, integers within their types), then the policy's rules.
// Reader errors are the cause of "Invalid maintenance policy JSON".
Result<MaintenancePolicy> maintenance_policy_parse(std::string_view text);

// No white space at all; the text the digest is taken over.
Result<std::string> maintenance_policy_to_json(const MaintenancePolicy& policy);
// Two-space indentation and a final line feed, as `policy.json` is written.
Result<std::string> maintenance_policy_to_pretty_json(const MaintenancePolicy& policy);
// SHA-256 of the canonical text, 64 lower-case hexadecimal digits.
Result<std::string> maintenance_policy_digest(const MaintenancePolicy& policy);

// An intake document: an object with `regressionTestPaths` and
// `acceptanceCriteria`, each a list of texts (both required, neither twice,
// other keys ignored), or an array of exactly those two lists in that
// order. Errors are the JSON reader's ("missing field `{}`", "duplicate
// field `{}`", type errors). The lists are not checked here.
Result<Intake> intake_parse(std::string_view text);

// `intake.json` as enrollment writes it: pretty, with a final line feed.
Result<std::string> intake_to_pretty_json(const Intake& intake);

// "claudeApi" or "codexApi".
std::string_view policy_provider_json_name(PolicyProvider provider);
// "file" or "directory".
std::string_view allowed_path_kind_name(AllowedPathKind kind);

// The pieces a contract shares with the policy, each one JSON value.
void write_repository_identity(JsonWriter& w, const RepositoryIdentity& repository);
void write_allowed_paths(JsonWriter& w, const std::vector<AllowedPath>& paths);
void write_maintenance_command(JsonWriter& w, const MaintenanceCommand& command);
void write_policy_providers(JsonWriter& w, const std::vector<PolicyProvider>& providers);
void write_maintenance_budget(JsonWriter& w, const MaintenanceBudget& budget);

}  // namespace qh
