/*
 * Reads and writes maintenance policies and intakes as JSON through table-driven records. Each
 * field table fixes a struct's keys and their order: the reader requires every listed key, and the
 * writer emits them in table order. The compact output of kPolicyFields is therefore the canonical
 * text that maintenance_policy_digest hashes. Policy records refuse unknown keys, while the intake
 * table ignores them. The write_* wrappers let contract serialization produce the same shapes as
 * the policy.
 */
#include "maintenance/policy/policy_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "maintenance/policy/policy_rules.h"
#include "core/hash.h"
#include "json/record_fields.h"
#include "json/strict_reader.h"
#include "json/writer.h"

namespace qh {

namespace {

// These are the names quoted in unknown-variant errors. They must match the comparisons in
// read_allowed_path and read_provider and the name functions below.
constexpr std::string_view kKinds[] = {"file", "directory"};
constexpr std::string_view kProviders[] = {"claudeApi", "codexApi"};

// An unsigned 8-bit member, with the reader's messages.
Result<uint8_t> read_u8(ObjectReader& reader, std::string_view key) {
  // A missing key fails here with the reader's message.
  QH_TRY_ASSIGN(value, reader.required_value(key));
  auto n = json_get<uint64_t>(*value);
  // Accepts 0–255. A value of 256 reads as a uint64 but is reported as an invalid u8, and a
  // non-integer keeps json_get's error. Either error gets " for field `key`" appended.
  if (n.ok() && *n <= 0xFF) return static_cast<uint8_t>(*n);
  const AppError e = n.ok() ? json_invalid_value(*value, "u8") : n.error();
  return AppError(fmt::format("{} for field `{}`", e.to_string(), key));
}

// Unsigned 8-bit members, with the reader's messages.
struct U8Json {
  // Plugs read_u8 in as the codec for the budget's 8-bit fields.
  static void write(JsonWriter& w, uint8_t n) { w.value(n); }
  static Result<uint8_t> read_field(ObjectReader& r, std::string_view key) { return read_u8(r, key); }
};

// The kind is checked only once the entry's members are known to be these.
Result<AllowedPath> read_allowed_path(const nlohmann::json& v) {
  QH_TRY_ASSIGN(r, ObjectReader::open(v, "struct AllowedPath"));
  AllowedPath out;
  QH_TRY_ASSIGN(path, r.required<std::string>("path"));
  QH_TRY_ASSIGN(kind, r.required<std::string>("kind"));
  // finish runs before the kind comparison, so an extra key is reported ahead of an unknown kind.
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

void write_allowed_path(JsonWriter& w, const AllowedPath& p) {
  w.begin_object().member("path", p.path).member("kind", allowed_path_kind_name(p.kind)).end_object();
}

// A value that is not a string fails inside json_get with its type error.
Result<PolicyProvider> read_provider(const nlohmann::json& v) {
  QH_TRY_ASSIGN(name, json_get<std::string>(v));
  if (name == "claudeApi") return PolicyProvider::Claude;
  if (name == "codexApi") return PolicyProvider::Codex;
  return json_unknown_variant(name, kProviders);
}

void write_provider(JsonWriter& w, PolicyProvider p) { w.value(policy_provider_json_name(p)); }

// Every record of a policy refuses keys it does not know; its errors name no
// place.
template <const auto& Fields, JsonRecordName Name>
using PolicyRecord = JsonRecord<Fields, Name, JsonUnknownKeys::Refuse, JsonPlacement::Unplaced>;

constexpr JsonField<RepositoryIdentity> kRepositoryFields[] = {
    json_field<&RepositoryIdentity::id>("id"),
    json_field<&RepositoryIdentity::name>("name"),
};

constexpr JsonField<MaintenanceCommand> kCommandFields[] = {
    json_field<&MaintenanceCommand::id>("id"),
    json_field<&MaintenanceCommand::program>("program"),
    json_field<&MaintenanceCommand::args>("args"),
    json_field<&MaintenanceCommand::cwd>("cwd"),
    json_field<&MaintenanceCommand::timeout_seconds>("timeoutSeconds"),
};

// Only the four 8-bit limits use U8Json; the wider fields use their default codec.
constexpr JsonField<MaintenanceBudget> kBudgetFields[] = {
    json_field<&MaintenanceBudget::attempt_timeout_seconds>("attemptTimeoutSeconds"),
    json_field<&MaintenanceBudget::job_timeout_seconds>("jobTimeoutSeconds"),
    json_field<&MaintenanceBudget::max_cost_microusd>("maxCostMicrousd"),
    json_field<&MaintenanceBudget::max_code_repair_iterations, U8Json>("maxCodeRepairIterations"),
    json_field<&MaintenanceBudget::max_test_repair_iterations, U8Json>("maxTestRepairIterations"),
    json_field<&MaintenanceBudget::max_review_repair_iterations, U8Json>("maxReviewRepairIterations"),
    json_field<&MaintenanceBudget::max_handoffs, U8Json>("maxHandoffs"),
};

using RepositoryJson = PolicyRecord<kRepositoryFields, "struct RepositoryIdentity">;
using AllowedPathsJson = JsonList<AllowedPath, JsonCodec<&write_allowed_path, &read_allowed_path>>;
using CommandJson = PolicyRecord<kCommandFields, "struct MaintenanceCommand">;
using ProvidersJson = JsonList<PolicyProvider, JsonCodec<&write_provider, &read_provider>>;
using BudgetJson = PolicyRecord<kBudgetFields, "struct MaintenanceBudget">;

// This table's order is the key order of the canonical text. Renaming, reordering or adding a
// field changes every policy digest, and contracts bound to an earlier digest are then refused at
// admission.
constexpr JsonField<MaintenancePolicy> kPolicyFields[] = {
    json_field<&MaintenancePolicy::revision>("revision"),
    json_field<&MaintenancePolicy::repository, RepositoryJson>("repository"),
    json_field<&MaintenancePolicy::allowed_paths, AllowedPathsJson>("allowedPaths"),
    json_field<&MaintenancePolicy::commands, JsonList<MaintenanceCommand, CommandJson>>("commands"),
    json_field<&MaintenancePolicy::reproduction_ids>("reproductionIds"),
    json_field<&MaintenancePolicy::required_check_ids>("requiredCheckIds"),
    json_field<&MaintenancePolicy::providers, ProvidersJson>("providers"),
    json_field<&MaintenancePolicy::budget, BudgetJson>("budget"),
};

// Other keys are ignored.
constexpr JsonField<Intake> kIntakeFields[] = {
    json_field<&Intake::regression_test_paths>("regressionTestPaths"),
    json_field<&Intake::acceptance_criteria>("acceptanceCriteria"),
};

}  // namespace

// Any value other than Claude maps to "codexApi".
std::string_view policy_provider_json_name(PolicyProvider provider) {
  return provider == PolicyProvider::Claude ? "claudeApi" : "codexApi";
}

// Any value other than File maps to "directory".
std::string_view allowed_path_kind_name(AllowedPathKind kind) {
  return kind == AllowedPathKind::File ? "file" : "directory";
}

void write_repository_identity(JsonWriter& w, const RepositoryIdentity& repository) {
  RepositoryJson::write(w, repository);
}

void write_allowed_paths(JsonWriter& w, const std::vector<AllowedPath>& paths) { AllowedPathsJson::write(w, paths); }

void write_maintenance_command(JsonWriter& w, const MaintenanceCommand& c) { CommandJson::write(w, c); }

void write_policy_providers(JsonWriter& w, const std::vector<PolicyProvider>& providers) {
  ProvidersJson::write(w, providers);
}

void write_maintenance_budget(JsonWriter& w, const MaintenanceBudget& b) { BudgetJson::write(w, b); }

Result<MaintenancePolicy> maintenance_policy_parse(std::string_view text) {
  // Measures the raw text before parsing, so oversized input is refused without being parsed.
  if (text.size() > kMaxPolicyBytes) return AppError("Maintenance policy exceeds 128 KiB");
  auto value = json_parse_strict(text);
  if (!value.ok()) return std::move(value).error().context("Invalid maintenance policy JSON");
  auto policy = json_read_record(*value, "struct MaintenancePolicy", kPolicyFields, JsonUnknownKeys::Refuse);
  if (!policy.ok()) return std::move(policy).error().context("Invalid maintenance policy JSON");
  // Rule errors are returned without the "Invalid maintenance policy JSON" context that reader
  // errors get.
  QH_TRY_STATUS(maintenance_policy_validate(*policy));
  return policy;
}

Result<std::string> maintenance_policy_to_json(const MaintenancePolicy& policy) {
  JsonWriter w(JsonStyle::Compact);
  // Compact output has no white space, so the digest depends only on values and table order, not
  // on how policy.json was formatted.
  json_write_record(w, policy, kPolicyFields);
  return std::move(w).finish();
}

Result<std::string> maintenance_policy_to_pretty_json(const MaintenancePolicy& policy) {
  JsonWriter w(JsonStyle::Pretty);
  json_write_record(w, policy, kPolicyFields);
  QH_TRY_ASSIGN(text, std::move(w).finish());
  return text + "\n";
}

Result<std::string> maintenance_policy_digest(const MaintenancePolicy& policy) {
  // Two policies with equal values give the same digest whatever their original layout or key
  // order.
  QH_TRY_ASSIGN(text, maintenance_policy_to_json(policy));
  return sha256_hex(text);
}

Result<Intake> intake_parse(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  Intake intake;
  // The array form must hold exactly two lists, paths first and criteria second. For example,
  // [["tests/a.rs"],["Parses empty input"]] is accepted, and a three-element array fails with its
  // length.
  if (value.is_array()) {
    if (value.size() != 2) return AppError(fmt::format("invalid length {}, expected struct Intake with 2 elements", value.size()));
    QH_TRY_ASSIGN(tests, json_get<std::vector<std::string>>(value[0]));
    QH_TRY_ASSIGN(criteria, json_get<std::vector<std::string>>(value[1]));
    intake.regression_test_paths = std::move(tests);
    intake.acceptance_criteria = std::move(criteria);
    return intake;
  }
  // The object form reads through the table and skips keys the table does not list.
  return json_read_record(value, "struct Intake", kIntakeFields, JsonUnknownKeys::Ignore);
}

Result<std::string> intake_to_pretty_json(const Intake& intake) {
  JsonWriter w(JsonStyle::Pretty);
  json_write_record(w, intake, kIntakeFields);
  QH_TRY_ASSIGN(text, std::move(w).finish());
  // Adds the final line feed that finish does not emit.
  return text + "\n";
}

}  // namespace qh
