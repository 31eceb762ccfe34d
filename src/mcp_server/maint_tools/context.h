#pragma once
// What every engine tool shares: the readers of its arguments, the job
// store openers, the one mapping of job-store failures to tool errors, a
// repository's enrollment, and the `gh` runner. Where the data home, `gh`
// and the own executable are is the call's (engine_paths.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.h"
#include "core/control_error.h"
#include "maintenance/job_records.h"
#include "maintenance/job_store/job_store_db.h"
#include "mcp_server/maint_tools/engine_paths.h"
#include "mcp_server/tool_host.h"

namespace qh {

// What one engine tool answers: a JSON object or the error.
using EngineResult = ToolResult;

inline bool engine_ok(const EngineResult& r) { return r.index() == 0; }
inline ControlError engine_error(ControlErrorCode code, std::string message) {
  return ControlError{code, std::move(message)};
}

// --- Arguments (looked up only in an object; anything else has no members) --

// A non-empty string, else invalid_params "{name} is required".
std::variant<std::string, ControlError> engine_required_text(const nlohmann::json& args, std::string_view name);
// A non-negative integer clamped to 1..max; anything else is `fallback`.
uint64_t engine_optional_count(const nlohmann::json& args, std::string_view name, uint64_t fallback, uint64_t max);
// A non-negative integer, else 0.
uint64_t engine_optional_seq(const nlohmann::json& args, std::string_view name);
// A JSON boolean, else false.
bool engine_optional_flag(const nlohmann::json& args, std::string_view name);
// The member when the arguments are an object that has it, else nullptr.
const nlohmann::json* engine_member(const nlohmann::json& args, std::string_view name);

// --- Job store -------------------------------------------------------------

// invalid, not found and the store's refusals as the tools word them; every
// other failure is internal "job store: {chain}". `job_id` is the id the
// caller passed ("(none)" without one).
ControlError job_store_error_to_tool_error(const AppError& error, std::optional<std::string_view> job_id);

// The store, created when missing.
std::variant<JobStore, ControlError> engine_open_job_store(const EnginePaths& paths);
// Nothing when `maintenance-claims.sqlite3` is not there (links followed),
// without creating anything; else the store.
std::variant<std::optional<JobStore>, ControlError> engine_open_existing_job_store(const EnginePaths& paths);
// The tenant's job, or not_found "unknown job_id {}".
std::variant<JobRecord, ControlError> engine_load_job(JobStore& store, std::string_view tenant_id,
                                                      std::string_view job_id);
ControlError engine_unknown_job(std::string_view job_id);

// `job_id` (required text) and the store opened for reads; not_found
// "unknown job_id {}" when there is no store.
struct EngineJobStore {
  std::string job_id;
  JobStore store;
};
std::variant<EngineJobStore, ControlError> engine_open_for_job(const EnginePaths& paths, const nlohmann::json& args);

// --- Enrollment ------------------------------------------------------------

struct EnrollmentRecord {
  std::string repository;  // as the policy writes it
  std::string policy_revision;
  std::vector<std::string> providers;  // "claude"/"codex", the policy's order
  std::string label = "maintenance";
  uint64_t repository_id = 0;
};

// The enrollment of `repo` under `<home>/maintenance` (the directory's name
// matched with ASCII case folded, `intake.json` required, the policy's
// repository equal to `repo` the same way); nothing when not enrolled;
// internal "the enrollment policy of {} does not validate: {}" when the
// policy is broken.
std::variant<std::optional<EnrollmentRecord>, ControlError> enrollment_lookup(const std::filesystem::path& data_home,
                                                                                std::string_view repo);
// `repo` (required text) and its enrollment, if any.
struct EngineRepoArg {
  std::string repo;
  std::optional<EnrollmentRecord> record;
};
std::variant<EngineRepoArg, ControlError> engine_repo_arg(const EnginePaths& paths, const nlohmann::json& args);

// invalid_params "{repo} is not enrolled on this machine; …".
ControlError engine_not_enrolled(std::string_view repo);

// The string elements of an array `provider_order`; nothing when the member
// is absent or not an array.
std::optional<std::vector<std::string>> engine_provider_order_arg(const nlohmann::json& args);
// Every name must be one of the record's providers, byte for byte.
std::optional<ControlError> engine_provider_order_check(const std::vector<std::string>& order,
                                                        const EnrollmentRecord& record);

// True when both texts are equal with ASCII letters folded.
bool ascii_equal_folded(std::string_view a, std::string_view b);

// --- gh --------------------------------------------------------------------

// Runs `gh` with the arguments (environment scrubbed of product secrets,
// stdin on the null device, a process group of its own, the time and
// output limits). The standard output on success; otherwise the error text:
// "gh could not start: {}", "gh failed: {}", "gh timed out", the first
// non-blank line of standard error (redacted, 200 characters) or "gh failed".
std::variant<std::string, std::string> run_gh(const EnginePaths& paths, const std::vector<std::string>& args);

}  // namespace qh
