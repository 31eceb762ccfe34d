#include "maintenance/policy/policy_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "maintenance/policy/policy_rules.h"
#include "core/hash.h"
#include "json/strict_reader.h"
#include "json/writer.h"

namespace qh {

namespace {

constexpr std::string_view kKinds[] = {"file", "directory"};
constexpr std::string_view kProviders[] = {"claudeApi", "codexApi"};

// An unsigned 8-bit member, with the reader's messages.
Result<uint8_t> read_u8(ObjectReader& reader, std::string_view key) {
  QH_TRY_ASSIGN(value, reader.required_value(key));
  auto n = json_get<uint64_t>(*value);
  if (n.ok() && *n <= 0xFF) return static_cast<uint8_t>(*n);
  const AppError e = n.ok() ? json_invalid_value(*value, "u8") : n.error();
  return AppError(fmt::format("{} for field `{}`", e.to_string(), key));
}

Result<RepositoryIdentity> read_repository(const nlohmann::json& v) {
  QH_TRY_ASSIGN(r, ObjectReader::open(v, "struct RepositoryIdentity"));
  RepositoryIdentity out;
  QH_TRY_ASSIGN(id, r.required<uint64_t>("id"));
  QH_TRY_ASSIGN(name, r.required<std::string>("name"));
  QH_TRY_STATUS(r.finish());
  out.id = id;
  out.name = std::move(name);
  return out;
}

Result<AllowedPath> read_allowed_path(const nlohmann::json& v) {
  QH_TRY_ASSIGN(r, ObjectReader::open(v, "struct AllowedPath"));
  AllowedPath out;
  QH_TRY_ASSIGN(path, r.required<std::string>("path"));
  QH_TRY_ASSIGN(kind, r.required<std::string>("kind"));
  QH_TRY_STATUS(r.finish());
  out.path = std::move(path);
  if (kind == "file") {
    out.kind = AllowedPathKind::File;
  } else if (kind == "directory") {
    out.kind = AllowedPathKind::Directory;
  } else {
    return json_unknown_variant(kind, kKinds);
  }
  return out;
}

Result<MaintenanceCommand> read_command(const nlohmann::json& v) {
  QH_TRY_ASSIGN(r, ObjectReader::open(v, "struct MaintenanceCommand"));
  MaintenanceCommand out;
  QH_TRY_ASSIGN(id, r.required<std::string>("id"));
  QH_TRY_ASSIGN(program, r.required<std::string>("program"));
  QH_TRY_ASSIGN(args, r.required<std::vector<std::string>>("args"));
  QH_TRY_ASSIGN(cwd, r.required<std::string>("cwd"));
  QH_TRY_ASSIGN(timeout, r.required<uint32_t>("timeoutSeconds"));
  QH_TRY_STATUS(r.finish());
  out.id = std::move(id);
  out.program = std::move(program);
  out.args = std::move(args);
  out.cwd = std::move(cwd);
  out.timeout_seconds = timeout;
  return out;
}

Result<PolicyProvider> read_provider(const nlohmann::json& v) {
  QH_TRY_ASSIGN(name, json_get<std::string>(v));
  if (name == "claudeApi") return PolicyProvider::Claude;
  if (name == "codexApi") return PolicyProvider::Codex;
  return json_unknown_variant(name, kProviders);
}

Result<MaintenanceBudget> read_budget(const nlohmann::json& v) {
  QH_TRY_ASSIGN(r, ObjectReader::open(v, "struct MaintenanceBudget"));
  MaintenanceBudget b;
  QH_TRY_ASSIGN(attempt, r.required<uint32_t>("attemptTimeoutSeconds"));
  QH_TRY_ASSIGN(job, r.required<uint32_t>("jobTimeoutSeconds"));
  QH_TRY_ASSIGN(cost, r.required<uint64_t>("maxCostMicrousd"));
  QH_TRY_ASSIGN(code, read_u8(r, "maxCodeRepairIterations"));
  QH_TRY_ASSIGN(test, read_u8(r, "maxTestRepairIterations"));
  QH_TRY_ASSIGN(review, read_u8(r, "maxReviewRepairIterations"));
  QH_TRY_ASSIGN(handoffs, read_u8(r, "maxHandoffs"));
  QH_TRY_STATUS(r.finish());
  b.attempt_timeout_seconds = attempt;
  b.job_timeout_seconds = job;
  b.max_cost_microusd = cost;
  b.max_code_repair_iterations = code;
  b.max_test_repair_iterations = test;
  b.max_review_repair_iterations = review;
  b.max_handoffs = handoffs;
  return b;
}

template <typename T, typename Read>
Result<std::vector<T>> read_list(ObjectReader& r, std::string_view key, Read read) {
  QH_TRY_ASSIGN(array, r.required_array(key));
  std::vector<T> out;
  for (const auto& item : *array) {
    QH_TRY_ASSIGN(value, read(item));
    out.push_back(std::move(value));
  }
  return out;
}

Result<MaintenancePolicy> read_policy(const nlohmann::json& v) {
  QH_TRY_ASSIGN(r, ObjectReader::open(v, "struct MaintenancePolicy"));
  MaintenancePolicy p;
  QH_TRY_ASSIGN(revision, r.required<std::string>("revision"));
  QH_TRY_ASSIGN(repository, r.required_value("repository"));
  QH_TRY_ASSIGN(repo, read_repository(*repository));
  QH_TRY_ASSIGN(paths, read_list<AllowedPath>(r, "allowedPaths", read_allowed_path));
  QH_TRY_ASSIGN(commands, read_list<MaintenanceCommand>(r, "commands", read_command));
  QH_TRY_ASSIGN(reproduction_ids, r.required<std::vector<std::string>>("reproductionIds"));
  QH_TRY_ASSIGN(required_check_ids, r.required<std::vector<std::string>>("requiredCheckIds"));
  QH_TRY_ASSIGN(providers, read_list<PolicyProvider>(r, "providers", read_provider));
  QH_TRY_ASSIGN(budget, r.required_value("budget"));
  QH_TRY_ASSIGN(b, read_budget(*budget));
  QH_TRY_STATUS(r.finish());
  p.revision = std::move(revision);
  p.repository = std::move(repo);
  p.allowed_paths = std::move(paths);
  p.commands = std::move(commands);
  p.reproduction_ids = std::move(reproduction_ids);
  p.required_check_ids = std::move(required_check_ids);
  p.providers = std::move(providers);
  p.budget = b;
  return p;
}

void write_policy(JsonWriter& w, const MaintenancePolicy& p) {
  w.begin_object();
  w.member("revision", p.revision);
  w.key("repository");
  write_repository_identity(w, p.repository);
  w.key("allowedPaths");
  write_allowed_paths(w, p.allowed_paths);
  w.key("commands").begin_array();
  for (const auto& c : p.commands) write_maintenance_command(w, c);
  w.end_array();
  w.member("reproductionIds", p.reproduction_ids);
  w.member("requiredCheckIds", p.required_check_ids);
  w.key("providers");
  write_policy_providers(w, p.providers);
  w.key("budget");
  write_maintenance_budget(w, p.budget);
  w.end_object();
}

}  // namespace

std::string_view policy_provider_json_name(PolicyProvider provider) {
  return provider == PolicyProvider::Claude ? "claudeApi" : "codexApi";
}

std::string_view allowed_path_kind_name(AllowedPathKind kind) {
  return kind == AllowedPathKind::File ? "file" : "directory";
}

void write_repository_identity(JsonWriter& w, const RepositoryIdentity& repository) {
  w.begin_object().member("id", repository.id).member("name", repository.name).end_object();
}

void write_allowed_paths(JsonWriter& w, const std::vector<AllowedPath>& paths) {
  w.begin_array();
  for (const auto& p : paths) {
    w.begin_object().member("path", p.path).member("kind", allowed_path_kind_name(p.kind)).end_object();
  }
  w.end_array();
}

void write_maintenance_command(JsonWriter& w, const MaintenanceCommand& c) {
  w.begin_object();
  w.member("id", c.id).member("program", c.program).member("args", c.args).member("cwd", c.cwd);
  w.member("timeoutSeconds", c.timeout_seconds);
  w.end_object();
}

void write_policy_providers(JsonWriter& w, const std::vector<PolicyProvider>& providers) {
  w.begin_array();
  for (PolicyProvider p : providers) w.value(policy_provider_json_name(p));
  w.end_array();
}

void write_maintenance_budget(JsonWriter& w, const MaintenanceBudget& b) {
  w.begin_object();
  w.member("attemptTimeoutSeconds", b.attempt_timeout_seconds);
  w.member("jobTimeoutSeconds", b.job_timeout_seconds);
  w.member("maxCostMicrousd", b.max_cost_microusd);
  w.member("maxCodeRepairIterations", b.max_code_repair_iterations);
  w.member("maxTestRepairIterations", b.max_test_repair_iterations);
  w.member("maxReviewRepairIterations", b.max_review_repair_iterations);
  w.member("maxHandoffs", b.max_handoffs);
  w.end_object();
}

Result<MaintenancePolicy> maintenance_policy_parse(std::string_view text) {
  if (text.size() > kMaxPolicyBytes) return AppError("Maintenance policy exceeds 128 KiB");
  auto value = json_parse_strict(text);
  if (!value.ok()) return std::move(value).error().context("Invalid maintenance policy JSON");
  auto policy = read_policy(*value);
  if (!policy.ok()) return std::move(policy).error().context("Invalid maintenance policy JSON");
  QH_TRY_STATUS(maintenance_policy_validate(*policy));
  return policy;
}

Result<std::string> maintenance_policy_to_json(const MaintenancePolicy& policy) {
  JsonWriter w(JsonStyle::Compact);
  write_policy(w, policy);
  return std::move(w).finish();
}

Result<std::string> maintenance_policy_to_pretty_json(const MaintenancePolicy& policy) {
  JsonWriter w(JsonStyle::Pretty);
  write_policy(w, policy);
  QH_TRY_ASSIGN(text, std::move(w).finish());
  return text + "\n";
}

Result<std::string> maintenance_policy_digest(const MaintenancePolicy& policy) {
  QH_TRY_ASSIGN(text, maintenance_policy_to_json(policy));
  return sha256_hex(text);
}

Result<Intake> intake_parse(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  Intake intake;
  if (value.is_array()) {
    if (value.size() != 2) return AppError(fmt::format("invalid length {}, expected struct Intake with 2 elements", value.size()));
    QH_TRY_ASSIGN(tests, json_get<std::vector<std::string>>(value[0]));
    QH_TRY_ASSIGN(criteria, json_get<std::vector<std::string>>(value[1]));
    intake.regression_test_paths = std::move(tests);
    intake.acceptance_criteria = std::move(criteria);
    return intake;
  }
  QH_TRY_ASSIGN(r, ObjectReader::open(value, "struct Intake"));
  QH_TRY_ASSIGN(tests, r.required<std::vector<std::string>>("regressionTestPaths"));
  QH_TRY_ASSIGN(criteria, r.required<std::vector<std::string>>("acceptanceCriteria"));
  intake.regression_test_paths = std::move(tests);
  intake.acceptance_criteria = std::move(criteria);
  return intake;
}

Result<std::string> intake_to_pretty_json(const Intake& intake) {
  JsonWriter w(JsonStyle::Pretty);
  w.begin_object();
  w.member("regressionTestPaths", intake.regression_test_paths);
  w.member("acceptanceCriteria", intake.acceptance_criteria);
  w.end_object();
  QH_TRY_ASSIGN(text, std::move(w).finish());
  return text + "\n";
}

}  // namespace qh
