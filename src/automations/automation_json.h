#pragma once
// The JSON form of an automation definition: the `config` column of the
// automations table and the `automation` member of every run record.
//
// Written compactly with every member present in declared order; tagged
// objects ("execution", "trigger") put `kind` first. Read strictly where the
// definition drives behaviour (unknown members of the settings, of an
// execution, of a GitHub trigger and of a watch are refused) and leniently
// at the edges (unknown members of `fork` and of the automation itself are
// skipped; `trigger`, `fork` and `postTo` may be missing). Enumeration words
// match exactly.

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "automations/automation_records.h"
#include "base/result.h"
#include "json/locate.h"
#include "json/record_fields.h"

namespace qh {

class JsonWriter;

// The JSON words of the enumerations, in enumerator order.
inline constexpr std::array<std::string_view, 2> kGithubResourceNames = {"issue", "pullRequest"};
inline constexpr std::array<std::string_view, 2> kGithubActivityNames = {"opened", "updated"};
inline constexpr std::array<std::string_view, 3> kForkPolicyNames = {"in_place", "new_worktree", "new_branch"};
inline constexpr std::array<std::string_view, 3> kForkCleanupNames = {"always_keep", "keep_on_failure",
                                                                      "always_delete"};

// The enumerations as rows of a record's field table.
using GithubResourceJson = JsonWord<GithubResource, kGithubResourceNames>;
using GithubActivityJson = JsonWord<GithubActivity, kGithubActivityNames>;
using ForkPolicyJson = JsonWord<ForkPolicy, kForkPolicyNames>;
using ForkCleanupJson = JsonWord<ForkCleanup, kForkCleanupNames>;

std::string_view github_resource_name(GithubResource r);
std::string_view github_activity_name(GithubActivity a);
std::string_view fork_policy_name(ForkPolicy p);
std::string_view fork_cleanup_name(ForkCleanup c);

void automation_config_write(JsonWriter& w, const AutomationConfig& config);
void automation_write(JsonWriter& w, const Automation& automation);
// The compact text of the settings; cannot fail.
std::string automation_config_to_json(const AutomationConfig& config);

// Readers of parsed values; `path` is where the value lies in its document,
// carried by every error for json_error_locate.
Result<AutomationExecution> deserialize_execution(const nlohmann::json& v, const JsonPath& path);
Result<AutomationTrigger> deserialize_trigger(const nlohmann::json& v, const JsonPath& path);
Result<GithubWatch> deserialize_github_watch(const nlohmann::json& v, const JsonPath& path);
Result<ForkSettings> deserialize_fork_settings(const nlohmann::json& v, const JsonPath& path);
Result<AutomationConfig> deserialize_automation_config(const nlohmann::json& v, const JsonPath& path = {});
Result<Automation> deserialize_automation(const nlohmann::json& v, const JsonPath& path = {});

// Reads a whole text holding one settings object (white space may follow);
// errors end with the line and column they are about.
Result<AutomationConfig> automation_config_from_json(std::string_view text);

// The in-memory value for tool output: the same members and values, keys in
// ascending byte order.
nlohmann::json automation_to_json_value(const Automation& automation);

}  // namespace qh
