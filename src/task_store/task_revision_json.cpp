/*
 * Binds each member of SkillReference, TaskConfig and TaskRevision to its JSON name in field
 * tables that both the strict reader and the writer walk, so each table's order is also the
 * written order. Nested values go through small read/write adapters: AgentJson maps agent names,
 * ConfigJson routes the config through task_config_from_json, and JsonList with SkillJson handles
 * the skill list. The revision level ignores unknown members, while the config and each skill
 * refuse them.
 */
#include "task_store/task_revision_json.h"

#include <array>

#include <nlohmann/json.hpp>

#include "json/record_fields.h"
#include "json/strict_reader.h"
#include "json/writer.h"

namespace qh {

namespace {

constexpr JsonField<SkillReference> kSkillFields[] = {
    json_field<&SkillReference::id>("id"),
    json_field<&SkillReference::name>("name"),
    json_field<&SkillReference::path>("path"),
};

using SkillJson = JsonRecord<kSkillFields, "struct SkillReference", JsonUnknownKeys::Refuse>;

struct AgentJson {
  static void write(JsonWriter& w, AgentKind agent) { w.value(agent_kind_name(agent)); }
  static Result<AgentKind> read(const nlohmann::json& v, const JsonPath& path) {
    auto name = json_get<std::string>(v);
    if (!name.ok()) return json_error_place(std::move(name).error(), path);
    if (auto agent = agent_kind_from_name(*name)) return *agent;
    // The error lists every agent name in kAllAgents order, gathered into a fixed array sized by
    // that list.
    std::array<std::string_view, kAllAgents.size()> names{};
    for (size_t i = 0; i < kAllAgents.size(); ++i) names[i] = agent_kind_name(kAllAgents[i]);
    return json_error_place(json_unknown_variant(*name, names), path);
  }
};

// With skills marked Defaulted, a config without that member reads with an empty skill list.
constexpr JsonField<TaskConfig> kConfigFields[] = {
    json_field<&TaskConfig::name>("name"),
    json_field<&TaskConfig::agent, AgentJson>("agent"),
    json_field<&TaskConfig::instructions>("instructions"),
    json_field<&TaskConfig::files>("files"),
    json_field<&TaskConfig::skills, JsonList<SkillReference, SkillJson>>("skills", JsonPresence::Defaulted),
};

struct ConfigJson {
  static void write(JsonWriter& w, const TaskConfig& c) { json_write_record(w, c, kConfigFields); }
  // Reading goes through task_config_from_json, so a config nested in a revision is checked
  // exactly like one read alone.
  static Result<TaskConfig> read(const nlohmann::json& v, const JsonPath& path) { return task_config_from_json(v, path); }
};

// Members this reader does not know are skipped.
constexpr JsonField<TaskRevision> kRevisionFields[] = {
    json_field<&TaskRevision::task_id>("taskId"),
    json_field<&TaskRevision::revision_id>("revisionId"),
    json_field<&TaskRevision::version>("version"),
    json_field<&TaskRevision::created_at>("createdAt"),
    json_field<&TaskRevision::config, ConfigJson>("config"),
};

}  // namespace

Result<TaskConfig> task_config_from_json(const nlohmann::json& value, const JsonPath& path) {
  return json_read_record_at(value, path, "struct TaskConfig", kConfigFields, JsonUnknownKeys::Refuse);
}

Result<TaskRevision> task_revision_from_json(const nlohmann::json& value, const JsonPath& path) {
  return json_read_record_at(value, path, "struct TaskRevision", kRevisionFields, JsonUnknownKeys::Ignore);
}

void task_revision_write(JsonWriter& w, const TaskRevision& r) { json_write_record(w, r, kRevisionFields); }

}  // namespace qh
