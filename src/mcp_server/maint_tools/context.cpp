/*
 * Helpers shared by the engine tools. Argument readers look members up only in a JSON object and
 * turn a missing or mistyped value into a fallback or an invalid_params error. The store openers
 * and the job loader send every job-store failure through job_store_error_to_tool_error, so each
 * tool words refusals alike. Enrollment lookup finds a repository's directory under
 * `<home>/maintenance`, checks it and reads its policy into an EnrollmentRecord; run_gh runs the
 * `gh` program under time and output limits and splits the outcome into its output or one line of
 * error text.
 */
#include "mcp_server/maint_tools/context.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/overload.h"
#include "core/files.h"
#include "core/text.h"
#include "logging/log_macros.h"
#include "maintenance/enrollment/enroll.h"
#include "maintenance/maint_provider.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_queries.h"
#include "maintenance/policy/policy_json.h"
#include "process_group/bounded.h"
#include "process_group/child_command.h"
#include "process_group/child_env.h"
#include "process_group/child_process.h"
#include "redact/redact.h"

namespace qh {

std::filesystem::path engine_data_home(const EnginePaths& paths) {
  return paths.data_home;
}

// Arrays, strings and null have no members here, so any lookup on them gives nullptr.
const nlohmann::json* engine_member(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

std::variant<std::string, ControlError> engine_required_text(const nlohmann::json& args, std::string_view name) {
  const nlohmann::json* v = engine_member(args, name);
  // A present but empty string counts as missing, as do numbers and other non-strings.
  if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  return engine_error(ControlErrorCode::InvalidParams, fmt::format("{} is required", name));
}

namespace {

// The unsigned case comes first so values above the int64_t maximum are kept; negatives, floats,
// strings and booleans give nothing.
std::optional<uint64_t> context_non_negative(const nlohmann::json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

}  // namespace

uint64_t engine_optional_count(const nlohmann::json& args, std::string_view name, uint64_t fallback, uint64_t max) {
  auto n = context_non_negative(engine_member(args, name));
  if (!n) return fallback;
  // A given value is clamped and the fallback is not: with max 100, 0 becomes 1 and 500 becomes
  // 100, while an absent or -3 value returns the fallback unchanged.
  return std::clamp<uint64_t>(*n, 1, max);
}

uint64_t engine_optional_seq(const nlohmann::json& args, std::string_view name) {
  return context_non_negative(engine_member(args, name)).value_or(0);
}

bool engine_optional_flag(const nlohmann::json& args, std::string_view name) {
  const nlohmann::json* v = engine_member(args, name);
  // Only a JSON true counts; the string "true" or the number 1 is false.
  return v && v->is_boolean() && v->get<bool>();
}

ControlError engine_unknown_job(std::string_view job_id) {
  return engine_error(ControlErrorCode::NotFound, fmt::format("unknown job_id {}", job_id));
}

ControlError job_store_error_to_tool_error(const AppError& error, std::optional<std::string_view> job_id) {
  const JobStoreError* refusal = job_store_error_of(error);
  // Anything that is not a store refusal, such as an I/O or SQL failure, becomes an internal error
  // carrying the whole error text.
  if (!refusal) return engine_error(ControlErrorCode::Internal, fmt::format("job store: {}", error.to_string()));
  const std::string_view id = job_id.value_or("(none)");
  auto conflict = [](std::string message) { return engine_error(ControlErrorCode::Conflict, std::move(message)); };
  return std::visit(
      Overload{
          [&](const JobStoreError::NotFound&) { return engine_unknown_job(id); },
          [&](const JobStoreError::TenantMismatch&) { return engine_unknown_job(id); },
          [&](const JobStoreError::IdempotencyConflict& c) {
            // Every remaining refusal is a conflict: the call was well formed but the job's state
            // does not allow it.
            return conflict(fmt::format(
                "idempotency_key already names {}, a job for another repository or issue; use a new key",
                c.existing_job_id));
          },
          [&](const JobStoreError::InvalidTransition& t) {
            return conflict(
                fmt::format("a job cannot move from {} to {}", job_state_display(t.from), job_state_display(t.to)));
          },
          [&](const JobStoreError::LeaseHeld&) { return conflict("another process is working on this job"); },
          [&](const JobStoreError::LeaseLost&) { return conflict("the job changed while this call ran; read it again"); },
          [&](const JobStoreError::Running&) {
            return conflict(
                "the job is running and a running provider is never interrupted; cancel it or wait until it stops");
          },
          [&](const JobStoreError::RetryLimit& r) {
            return conflict(fmt::format("the job reached its retry limit of {} attempts", r.max_attempts));
          },
          [&](const JobStoreError::NotActionable& n) {
            return conflict(fmt::format("the job is {}; nothing to do", job_state_display(n.state)));
          },
      },
      refusal->value);
}

std::variant<JobStore, ControlError> engine_open_job_store(const EnginePaths& paths) {
  auto store = job_store_open(engine_data_home(paths));
  if (!store) return job_store_error_to_tool_error(store.error(), std::nullopt);
  return std::move(store).value();
}

std::variant<std::optional<JobStore>, ControlError> engine_open_existing_job_store(const EnginePaths& paths) {
  // stat follows links and the file must be regular; a missing file or any other kind gives an
  // empty optional rather than an error, and the store is not opened at all.
  const auto file = job_store_dir(engine_data_home(paths)) / "maintenance-claims.sqlite3";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    QH_LOG_DEBUG("no job store at {}: no jobs", display_path(file));
    return std::optional<JobStore>();
  }
  auto store = engine_open_job_store(paths);
  if (auto* e = std::get_if<ControlError>(&store)) return *e;
  return std::optional<JobStore>(std::move(std::get<JobStore>(store)));
}

std::variant<JobRecord, ControlError> engine_load_job(JobStore& store, std::string_view tenant_id,
                                                      std::string_view job_id) {
  auto found = job_store_get_checked(store, tenant_id, job_id);
  // A store error is mapped with the id the caller gave; a lookup that succeeds but finds nothing
  // is the same not_found as a foreign job.
  if (!found) return job_store_error_to_tool_error(found.error(), job_id);
  if (!*found) return engine_unknown_job(job_id);
  return std::move(**found);
}

std::variant<EngineJobStore, ControlError> engine_open_for_job(const EnginePaths& paths, const nlohmann::json& args) {
  // The id is checked before the store is touched, so a call without job_id fails as
  // invalid_params even when there is no store.
  auto id = engine_required_text(args, "job_id");
  if (auto* e = std::get_if<ControlError>(&id)) return *e;
  auto opened = engine_open_existing_job_store(paths);
  if (auto* e = std::get_if<ControlError>(&opened)) return *e;
  auto& store = std::get<std::optional<JobStore>>(opened);
  // With no store file there can be no job, so the answer is the same not_found a missing job
  // gets.
  if (!store) return engine_unknown_job(std::get<std::string>(id));
  return EngineJobStore{std::move(std::get<std::string>(id)), std::move(*store)};
}

bool ascii_equal_folded(std::string_view a, std::string_view b) {
  // The length check comes first so texts of different lengths are not lowered at all.
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

ControlError engine_not_enrolled(std::string_view repo) {
  return engine_error(
      ControlErrorCode::InvalidParams,
      fmt::format("{} is not enrolled on this machine; its owner enrolls it first (`quillhart up --repo {}`)", repo,
                  repo));
}

namespace {

// The enrollment directory: the exact name, else the first listed entry
// equal to it with ASCII case folded.
std::optional<std::filesystem::path> context_enrollment_dir(const std::filesystem::path& data_home,
                                                            std::string_view repo) {
  // The exact name is tried before listing the directory. Otherwise the first entry in iteration
  // order whose name folds equal wins, an order the filesystem does not fix; a listing error
  // mid-scan ends the search with nothing.
  const std::string expected = maintenance_repo_dir_name(repo);
  const auto root = data_home / "maintenance";
  std::error_code ec;
  if (std::filesystem::is_directory(root / expected, ec)) return root / expected;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) {
    QH_LOG_DEBUG("cannot list {}: {}", display_path(root), ec.message());
    return std::nullopt;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Names that are not valid UTF-8 are skipped rather than compared.
    if (is_valid_utf8(name) && ascii_equal_folded(name, expected)) return it->path();
  }
  return std::nullopt;
}

}  // namespace

std::variant<std::optional<EnrollmentRecord>, ControlError> enrollment_lookup(const std::filesystem::path& data_home,
                                                                                std::string_view repo) {
  using Found = std::optional<EnrollmentRecord>;
  auto dir = context_enrollment_dir(data_home, repo);
  // No directory, no regular intake.json, or an unreadable policy.json all mean not enrolled; only
  // a policy that reads but fails to parse is an error.
  if (!dir) return Found();
  struct stat st {};
  if (::stat((*dir / "intake.json").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    QH_LOG_DEBUG("{} has no intake.json: not enrolled", display_path(*dir));
    return Found();
  }
  auto text = read_file_limited(*dir / "policy.json", kEnrollmentFileMaxBytes, FinalLink::Follow);
  if (!text) {
    QH_LOG_DEBUG("cannot read the policy of {}: {}", repo, text.error().to_string());
    return Found();
  }
  auto policy = maintenance_policy_parse(*text);
  if (!policy) {
    return engine_error(ControlErrorCode::Internal, fmt::format("the enrollment policy of {} does not validate: {}",
                                                                repo, policy.error().to_string()));
  }
  // The policy must name the same repository with case folded, so a directory whose name matches
  // but holds another repository's policy is not an enrollment of `repo`.
  if (!ascii_equal_folded(policy->repository.name, repo)) {
    QH_LOG_DEBUG("the policy under {} names {}: {} is not enrolled", display_path(*dir), policy->repository.name, repo);
    return Found();
  }
  EnrollmentRecord record;
  record.repository = policy->repository.name;
  record.repository_id = policy->repository.id;
  record.policy_revision = policy->revision;
  // Providers keep the policy's order and become agent kind names, the form
  // engine_provider_order_check compares against byte for byte.
  for (PolicyProvider p : policy->providers) record.providers.emplace_back(agent_kind_name(maint_provider_agent(p)));
  return Found(std::move(record));
}

std::variant<EngineRepoArg, ControlError> engine_repo_arg(const EnginePaths& paths, const nlohmann::json& args) {
  auto repo = engine_required_text(args, "repo");
  if (auto* e = std::get_if<ControlError>(&repo)) return *e;
  auto found = enrollment_lookup(engine_data_home(paths), std::get<std::string>(repo));
  if (auto* e = std::get_if<ControlError>(&found)) return *e;
  return EngineRepoArg{std::move(std::get<std::string>(repo)), std::move(std::get<std::optional<EnrollmentRecord>>(found))};
}

std::optional<std::vector<std::string>> engine_provider_order_arg(const nlohmann::json& args) {
  const nlohmann::json* v = engine_member(args, "provider_order");
  // A present array gives a vector even when it is empty; elements that are not strings are
  // dropped silently.
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> order;
  for (const auto& e : *v) {
    if (e.is_string()) order.push_back(e.get<std::string>());
  }
  return order;
}

std::optional<ControlError> engine_provider_order_check(const std::vector<std::string>& order,
                                                        const EnrollmentRecord& record) {
  // The first name not in the policy is reported, such as "provider_order: gpt is not in o/r's
  // policy (claude, codex)"; an empty order always passes.
  for (const auto& name : order) {
    if (std::find(record.providers.begin(), record.providers.end(), name) == record.providers.end()) {
      return engine_error(ControlErrorCode::InvalidParams,
                          fmt::format("provider_order: {} is not in {}'s policy ({})", name, record.repository,
                                      fmt::join(record.providers, ", ")));
    }
  }
  return std::nullopt;
}

namespace {

// The first line of standard error with visible text, redacted and cut.
std::string context_gh_failure_text(std::string_view err_bytes) {
  // Standard error is decoded lossily, so invalid bytes cannot stop the search for a readable
  // line.
  const std::string err = utf8_lossy(err_bytes);
  for (std::string_view line : split_lines(err)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trim(line).empty()) continue;
    return str_take_chars(redact_secrets_to_string(line), 200);
  }
  return "gh failed";
}

}  // namespace

std::variant<std::string, std::string> run_gh(const EnginePaths& paths, const std::vector<std::string>& args) {
  using Out = std::variant<std::string, std::string>;
  // Without an override the bare name "gh" is run.
  ChildCommand cmd(paths.gh ? paths.gh->string() : std::string("gh"));
  cmd.args(args);
  sanitized_child_env(cmd, ChildEnvScrub::ProductSecrets);
  cmd.stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
  cmd.grouping(ProcessGrouping::NewProcessGroup);
  auto child = cmd.spawn();
  if (!child) return Out(std::in_place_index<1>, fmt::format("gh could not start: {}", child.error().to_string()));
  auto run = run_bounded_command(*child, paths.limits.gh_timeout_secs, paths.limits.gh_output_cap);
  if (!run) return Out(std::in_place_index<1>, fmt::format("gh failed: {}", run.error().to_string()));
  // Any end other than a normal exit, such as a kill on reaching the limits, is reported as a
  // timeout.
  if (run->end != ChildEnd::Exited) return Out(std::in_place_index<1>, std::string("gh timed out"));
  // A missing wait status counts as exit 0 and so as success.
  if (run->wait_status.value_or(0) == 0) return Out(std::in_place_index<0>, std::move(run->out));
  // A non-zero exit reports the first readable line of standard error, or "gh failed" when it has
  // none.
  return Out(std::in_place_index<1>, context_gh_failure_text(run->err));
}

}  // namespace qh
