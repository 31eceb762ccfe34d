/*
 * Turns the task records (plan, report, test summary, fact list) into JSON text and back. Each
 * record has a key-name array and a field table kept in the same order, so one table drives both
 * its writer and its reader. Because of that shared order, an array of fields can be rebuilt as an
 * object and then read like any other object. Small codecs for agents, paths and statuses plug
 * into the tables, and the plan, test-summary and fact readers are wrapped as codecs so that a
 * report can nest them. Stored reports are read from under a root with a size cap, and a brace
 * scanner cuts the first JSON object out of free text.
 */
#include "dot/task_records.h"

#include <fmt/format.h>

#include <array>
#include <span>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/text.h"
#include "json/record_fields.h"
#include "json/strict_reader.h"
#include "json/writer.h"
#include "logging/log_macros.h"

namespace qh {

namespace {

using nlohmann::json;

// report_status_name indexes this by the enum's value, so the order must follow ReportStatus: Done
// is 0 and gives "done", DryRun is 2 and gives "dry-run".
constexpr std::array<std::string_view, 3> kReportStatusNames = {"done", "failed", "dry-run"};

// Only used to list the accepted names in an unknown-variant error; agent_kind_from_name does the
// matching itself.
constexpr std::array<std::string_view, 12> kAgentJsonNames = {
    "claude", "codex", "opencode", "agy", "pi", "goose", "copilot", "muse", "kilo", "kimi", "grok", "hermes",
};

// Reports are small; anything near this is not one.
constexpr size_t kReportFileMaxBytes = 16 * 1024 * 1024;

// A record given as an array of its fields in order, as the object of the
// same members, so that one field table reads both forms.
Result<json> task_records_array_as_object(const json& v, std::span<const std::string_view> names,
                                          std::string_view record) {
  // For example, a Plan given as a 4-element array against 5 names gives "invalid length 4,
  // expected struct Plan with 5 elements".
  if (v.size() != names.size()) {
    return AppError(fmt::format("invalid length {}, expected {} with {} elements", v.size(), record, names.size()));
  }
  json object = json::object();
  // Position alone decides the key, so element i takes the name at index i of the key array.
  for (size_t i = 0; i < names.size(); ++i) object[std::string(names[i])] = v[i];
  return object;
}

struct AgentCodec {
  static void write(JsonWriter& w, AgentKind agent) { w.value(agent_kind_name(agent)); }
  // Accepts either JSON form through agent_kind_from_json and adds the path to any error so that
  // it points at the field.
  static Result<AgentKind> read(const json& v, const JsonPath& path) {
    auto agent = agent_kind_from_json(v);
    if (!agent.ok()) return json_error_place(std::move(agent).error(), path);
    return agent;
  }
};

// Paths are written as text and must be valid UTF-8 to be written.
struct PathCodec {
  static void write(JsonWriter& w, const std::filesystem::path& p) {
    // The failure is recorded on the writer, and the null keeps the output well formed; finish
    // then reports the failure rather than the text.
    if (!is_valid_utf8(p.native())) {
      w.fail(AppError("path contains invalid UTF-8 characters"));
      w.null();
      return;
    }
    w.value(p.native());
  }
  // Any JSON string is accepted here; UTF-8 is checked only when writing.
  static Result<std::filesystem::path> read(const json& v, const JsonPath& path) {
    auto text = json_get<std::string>(v);
    if (!text.ok()) return json_error_place(std::move(text).error(), path);
    return std::filesystem::path(std::move(text).value());
  }
};

using StatusCodec = JsonWord<ReportStatus, kReportStatusNames>;

// The keys must match kPlanFields one for one and in order, because the array form maps each
// position through this list.
constexpr std::array<std::string_view, 5> kPlanKeys = {"project", "agent", "prompt", "done_when", "test_command"};
constexpr JsonField<Plan> kPlanFields[] = {
    json_field<&Plan::project>("project"),
    json_field<&Plan::agent, AgentCodec>("agent"),
    json_field<&Plan::prompt>("prompt"),
    json_field<&Plan::done_when>("done_when"),
    json_field<&Plan::test_command>("test_command"),
};

constexpr std::array<std::string_view, 2> kTestSummaryKeys = {"command", "passed"};
constexpr JsonField<TestSummary> kTestSummaryFields[] = {
    json_field<&TestSummary::command>("command"),
    json_field<&TestSummary::passed>("passed"),
};

constexpr std::array<std::string_view, 2> kFactKeys = {"key", "value"};
constexpr JsonField<Fact> kFactFields[] = {
    json_field<&Fact::key>("key"),
    json_field<&Fact::value>("value"),
};

// Reads a record from an object or from the array of its fields.
template <typename Record, size_t N, size_t M>
Result<Record> task_records_read(const json& v, const JsonPath& path, std::string_view record,
                                 const std::array<std::string_view, N>& names, const JsonField<Record> (&fields)[M],
                                 JsonUnknownKeys unknown) {
  // This checks only that the two counts match, not that the names agree with the table.
  static_assert(N == M);
  // An array is rebuilt as an object and read at the same path, so errors name the record's place
  // rather than the place of an element.
  if (v.is_array()) {
    auto object = task_records_array_as_object(v, names, record);
    if (!object.ok()) return json_error_place(std::move(object).error(), path);
    return json_read_record_at(*object, path, record, fields, unknown);
  }
  return json_read_record_at(v, path, record, fields, unknown);
}

Result<Plan> plan_read_at(const json& v, const JsonPath& path) {
  // A plan refuses unknown keys, while a test summary and a fact skip them.
  return task_records_read(v, path, "struct Plan", kPlanKeys, kPlanFields, JsonUnknownKeys::Refuse);
}

Result<TestSummary> test_summary_read_at(const json& v, const JsonPath& path) {
  return task_records_read(v, path, "struct TestSummary", kTestSummaryKeys, kTestSummaryFields,
                           JsonUnknownKeys::Ignore);
}

Result<Fact> fact_read_at(const json& v, const JsonPath& path) {
  return task_records_read(v, path, "struct Fact", kFactKeys, kFactFields, JsonUnknownKeys::Ignore);
}

void plan_write(JsonWriter& w, const Plan& plan) { json_write_record(w, plan, kPlanFields); }
void test_summary_write(JsonWriter& w, const TestSummary& t) { json_write_record(w, t, kTestSummaryFields); }
void fact_write(JsonWriter& w, const Fact& f) { json_write_record(w, f, kFactFields); }

using PlanCodec = JsonCodec<plan_write, plan_read_at>;
using TestSummaryCodec = JsonCodec<test_summary_write, test_summary_read_at>;
using FactCodec = JsonCodec<fact_write, fact_read_at>;

// The array form of a report must give all 16 fields in exactly this order.
constexpr std::array<std::string_view, 16> kReportKeys = {
    "id",       "task",   "project", "brain",   "agent",      "status", "files_changed", "tests",
    "retried",  "worktree", "branch", "receipt", "summary",   "unverified", "plan",     "command",
};
constexpr JsonField<Report> kReportFields[] = {
    json_field<&Report::id>("id"),
    json_field<&Report::task>("task"),
    json_field<&Report::project, PathCodec>("project"),
    json_field<&Report::brain>("brain"),
    json_field<&Report::agent, AgentCodec>("agent"),
    json_field<&Report::status, StatusCodec>("status"),
    json_field<&Report::files_changed>("files_changed"),
    json_field<&Report::tests, TestSummaryCodec>("tests"),
    json_field<&Report::retried>("retried"),
    json_field<&Report::worktree, PathCodec>("worktree"),
    json_field<&Report::branch>("branch"),
    json_field<&Report::receipt>("receipt"),
    json_field<&Report::summary>("summary"),
    json_field<&Report::unverified>("unverified"),
    json_field<&Report::plan, PlanCodec>("plan"),
    json_field<&Report::command>("command"),
};

constexpr std::array<std::string_view, 1> kFactListKeys = {"facts"};
constexpr JsonField<FactList> kFactListFields[] = {
    json_field<&FactList::facts, JsonList<Fact, FactCodec>>("facts"),
};

}  // namespace

// Done gives "done", Failed gives "failed" and DryRun gives "dry-run".
std::string_view report_status_name(ReportStatus status) { return kReportStatusNames[static_cast<size_t>(status)]; }

Result<AgentKind> agent_kind_from_json(const json& v) {
  const std::span<const std::string_view> names(kAgentJsonNames);
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    if (auto agent = agent_kind_from_name(text)) return *agent;
    return json_unknown_variant(text, names);
  }
  // {"codex": null} reads as that agent, but {"codex": {}} or an object with two keys falls
  // through to the type error.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    const std::string& key = v.begin().key();
    if (auto agent = agent_kind_from_name(key)) return *agent;
    return json_unknown_variant(key, names);
  }
  return json_invalid_type(v, "enum AgentKind");
}

Result<std::string> report_to_json(const Report& report) {
  JsonWriter w;
  json_write_record(w, report, kReportFields);
  return std::move(w).finish();
}

std::string plan_to_json_text(const Plan& plan) {
  JsonWriter w;
  plan_write(w, plan);
  auto text = std::move(w).finish();
  // An empty text stands for a failed write, because this function has no error to return.
  return text.ok() ? std::move(text).value() : std::string();
}

Result<Report> report_from_value(const json& v) {
  // The empty path places any error at the root of the value.
  return task_records_read(v, {}, "struct Report", kReportKeys, kReportFields, JsonUnknownKeys::Ignore);
}

Result<Plan> plan_from_value(const json& v) { return plan_read_at(v, {}); }

Result<Report> report_from_json(std::string_view text) {
  QH_TRY_ASSIGN(v, json_parse_strict(text));
  return report_from_value(v);
}

Result<Plan> plan_from_json(std::string_view text) {
  QH_TRY_ASSIGN(v, json_parse_strict(text));
  return plan_from_value(v);
}

Result<FactList> fact_list_from_json(std::string_view text) {
  QH_TRY_ASSIGN(v, json_parse_strict(text));
  // Unknown top-level keys are refused here, but each fact inside still skips its own unknown
  // keys.
  return task_records_read(v, {}, "struct FactList", kFactListKeys, kFactListFields, JsonUnknownKeys::Refuse);
}

Result<std::vector<Fact>> facts_from_value(const json& v) {
  // Wraps the bare list as {"facts": v} so that the FactList table and its list codec read it.
  const json list = {{"facts", v}};
  QH_TRY_ASSIGN(read, task_records_read(list, {}, "struct FactList", kFactListKeys, kFactListFields,
                                        JsonUnknownKeys::Refuse));
  return std::move(read.facts);
}

json plan_to_json(const Plan& plan) {
  // Built as a generic object instead of through the writer, so its key order comes from the JSON
  // library's own object.
  json out = json::object();
  out["project"] = plan.project;
  out["agent"] = std::string(agent_kind_name(plan.agent));
  out["prompt"] = plan.prompt;
  out["done_when"] = plan.done_when;
  // An absent test command becomes null, matching what the typed writer writes.
  out["test_command"] = plan.test_command ? json(*plan.test_command) : json(nullptr);
  return out;
}

std::optional<json> report_to_value(const Report& report) {
  // Going through the typed writer and parsing its text gives the same fields and nulls as the
  // stored form; a failure at either step gives nothing.
  auto text = report_to_json(report);
  if (!text.ok()) {
    QH_LOG_DEBUG("report {} has no JSON form: {}", report.id, text.error().to_string());
    return std::nullopt;
  }
  auto value = json_parse_strict(*text);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

std::filesystem::path dot_report_path(const std::filesystem::path& root, std::string_view task_id) {
  return root / "dot" / "reports" / (std::string(task_id) + ".json");
}

std::optional<Report> dot_report_read(const std::filesystem::path& root, std::string_view task_id) {
  const auto path = dot_report_path(root, task_id);
  // Files over 16 MiB fail here; a missing file, an unreadable file and text that is not a report
  // all end as nothing, logged only at debug level.
  auto text = read_file_limited(path, kReportFileMaxBytes, FinalLink::Follow);
  if (!text.ok()) {
    QH_LOG_DEBUG("no report {}: {}", display_path(path), text.error().to_string());
    return std::nullopt;
  }
  auto report = report_from_json(*text);
  if (!report.ok()) {
    QH_LOG_DEBUG("report {} does not read: {}", display_path(path), report.error().to_string());
    return std::nullopt;
  }
  return std::move(report).value();
}

std::optional<std::string_view> extract_json_object(std::string_view text) {
  // Text before the first brace is skipped: "Plan: {\"a\":1} ok" gives {"a":1}.
  const size_t start = text.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    // Inside a string, a backslash makes the next character count as text, so \" does not end the
    // string and braces do not count.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // Depth is checked before it drops. In {"a":{}}, the inner "}" brings depth from 2 back to
      // 1, and the last "}" at depth 1 returns the whole slice.
      if (depth == 1) return text.substr(start, i - start + 1);
      --depth;
    }
  }
  // Reached when the first object never closes, as in {"a": 1 with no closing brace.
  return std::nullopt;
}

}  // namespace qh
