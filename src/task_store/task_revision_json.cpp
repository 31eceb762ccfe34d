#include "task_store/task_revision_json.h"

#include <array>

#include <nlohmann/json.hpp>

#include "json/strict_reader.h"
#include "json/writer.h"

namespace qh {

namespace {

Result<SkillReference> skill_from_json(const nlohmann::json& value, const JsonPath& at) {
  QH_TRY_ASSIGN(reader, ObjectReader::open_at(value, at, "struct SkillReference"));
  SkillReference out;
  QH_TRY_ASSIGN(id, reader.required<std::string>("id"));
  QH_TRY_ASSIGN(name, reader.required<std::string>("name"));
  QH_TRY_ASSIGN(path, reader.required<std::string>("path"));
  QH_TRY_STATUS(reader.finish());
  out.id = std::move(id);
  out.name = std::move(name);
  out.path = std::move(path);
  return out;
}

Result<AgentKind> agent_from_json(const nlohmann::json& value) {
  QH_TRY_ASSIGN(name, json_get<std::string>(value));
  if (auto agent = agent_kind_from_name(name)) return *agent;
  std::array<std::string_view, kAllAgents.size()> names{};
  for (size_t i = 0; i < kAllAgents.size(); ++i) names[i] = agent_kind_name(kAllAgents[i]);
  return json_unknown_variant(name, names);
}

}  // namespace

Result<TaskConfig> task_config_from_json(const nlohmann::json& value, const JsonPath& path) {
  QH_TRY_ASSIGN(reader, ObjectReader::open_at(value, path, "struct TaskConfig"));
  TaskConfig out;
  QH_TRY_ASSIGN(name, reader.required<std::string>("name"));
  QH_TRY_ASSIGN(agent_value, reader.required_value("agent"));
  auto agent = agent_from_json(*agent_value);
  if (!agent.ok()) return reader.placed("agent", std::move(agent).error());
  QH_TRY_ASSIGN(instructions, reader.required<std::string>("instructions"));
  QH_TRY_ASSIGN(files, reader.required<std::vector<std::string>>("files"));
  if (const nlohmann::json* skills = reader.optional_value("skills")) {
    if (!skills->is_array()) {
      return reader.placed("skills", AppError(json_invalid_type(*skills, "a sequence").message() +
                                              " for field `skills`"));
    }
    const JsonPath skills_path = reader.path_to("skills");
    for (size_t i = 0; i < skills->size(); ++i) {
      QH_TRY_ASSIGN(s, skill_from_json((*skills)[i], json_path_element(skills_path, i)));
      out.skills.push_back(std::move(s));
    }
  }
  QH_TRY_STATUS(reader.finish());
  out.name = std::move(name);
  out.agent = *agent;
  out.instructions = std::move(instructions);
  out.files = std::move(files);
  return out;
}

Result<TaskRevision> task_revision_from_json(const nlohmann::json& value, const JsonPath& path) {
  QH_TRY_ASSIGN(reader, ObjectReader::open_at(value, path, "struct TaskRevision"));
  TaskRevision out;
  QH_TRY_ASSIGN(task_id, reader.required<std::string>("taskId"));
  QH_TRY_ASSIGN(revision_id, reader.required<std::string>("revisionId"));
  QH_TRY_ASSIGN(version, reader.required<int64_t>("version"));
  QH_TRY_ASSIGN(created_at, reader.required<int64_t>("createdAt"));
  QH_TRY_ASSIGN(config_value, reader.required_value("config"));
  QH_TRY_ASSIGN(config, task_config_from_json(*config_value, reader.path_to("config")));
  out.task_id = std::move(task_id);
  out.revision_id = std::move(revision_id);
  out.version = version;
  out.created_at = created_at;
  out.config = std::move(config);
  return out;
}

void task_revision_write(JsonWriter& w, const TaskRevision& r) {
  w.begin_object()
      .member("taskId", r.task_id)
      .member("revisionId", r.revision_id)
      .member("version", r.version)
      .member("createdAt", r.created_at)
      .key("config")
      .begin_object()
      .member("name", r.config.name)
      .member("agent", agent_kind_name(r.config.agent))
      .member("instructions", r.config.instructions)
      .member("files", r.config.files)
      .key("skills")
      .begin_array();
  for (const auto& s : r.config.skills) {
    w.begin_object().member("id", s.id).member("name", s.name).member("path", s.path).end_object();
  }
  w.end_array().end_object().end_object();
}

}  // namespace qh
