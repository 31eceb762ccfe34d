#pragma once
// The records a task passes through: the brain's plan, the report of a
// finished run with the summary of its one test, and the facts proposed for
// memory. Each has one field table that drives its writer and its reader.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "adapters/agent_kind.h"
#include "base/result.h"

namespace qh {

enum class ReportStatus : uint8_t { Done, Failed, DryRun };

// "done", "failed", "dry-run".
std::string_view report_status_name(ReportStatus status);

struct Plan {
  std::string project;  // absolute path of the chosen project
  AgentKind agent = AgentKind::Claude;
  std::string prompt;
  std::string done_when;
  std::optional<std::string> test_command;

  bool operator==(const Plan&) const = default;
};

struct TestSummary {
  std::string command;
  bool passed = false;

  bool operator==(const TestSummary&) const = default;
};

struct Report {
  std::string id;
  std::string task;
  std::filesystem::path project;
  std::string brain;
  AgentKind agent = AgentKind::Claude;
  ReportStatus status = ReportStatus::Done;
  uint64_t files_changed = 0;
  std::optional<TestSummary> tests;
  bool retried = false;
  std::optional<std::filesystem::path> worktree;
  std::optional<std::string> branch;
  std::optional<std::string> receipt;
  std::optional<std::string> summary;
  std::optional<std::string> unverified;
  Plan plan;
  std::optional<std::string> command;

  bool operator==(const Report&) const = default;
};

struct Fact {
  std::string key;
  std::string value;

  bool operator==(const Fact&) const = default;
};

struct FactList {
  std::vector<Fact> facts;
};

// The typed writers: compact, keys in field order, every absent optional
// written as null. A path that is not valid UTF-8 fails the report with
// "path contains invalid UTF-8 characters".
Result<std::string> report_to_json(const Report& report);
std::string plan_to_json_text(const Plan& plan);

// The readers take one JSON value (an object, or an array of every field in
// order). A report or test summary skips keys it does not know; a plan or a
// fact list refuses them; a fact skips them.
Result<Report> report_from_json(std::string_view text);
Result<Plan> plan_from_json(std::string_view text);
Result<FactList> fact_list_from_json(std::string_view text);
// The same readers on a parsed value.
// A list of facts, each an object with `key` and `value` (other members
// skipped) or an array of both.
Result<std::vector<Fact>> facts_from_value(const nlohmann::json& v);
Result<Report> report_from_value(const nlohmann::json& v);
Result<Plan> plan_from_value(const nlohmann::json& v);

// The plan as a generic value (its keys sorted when written out).
nlohmann::json plan_to_json(const Plan& plan);
// The report as the typed writer gives it, as a generic value; nothing when
// a path is not valid UTF-8.
std::optional<nlohmann::json> report_to_value(const Report& report);

// An agent in JSON: the exact lower-case name, or an object whose one key is
// that name with the value null.
Result<AgentKind> agent_kind_from_json(const nlohmann::json& v);

// <root>/dot/reports/<task id>.json
std::filesystem::path dot_report_path(const std::filesystem::path& root, std::string_view task_id);
// The stored report of a task, or nothing when it cannot be read or is not
// a report (a half-written file among them).
std::optional<Report> dot_report_read(const std::filesystem::path& root, std::string_view task_id);

// The first balanced JSON object of a text, as a slice of it: braces inside
// strings do not count, brackets do not nest. Nothing when the first "{"
// never closes.
std::optional<std::string_view> extract_json_object(std::string_view text);

}  // namespace qh
