#pragma once
// The JSON form of a saved task revision, as conversations and automation
// runs carry it: members in the order taskId, revisionId, version,
// createdAt, config {name, agent, instructions, files, skills}.

#include <nlohmann/json_fwd.hpp>

#include "task_store/task_revision.h"
#include "base/result.h"
#include "json/locate.h"

namespace qh {

class JsonWriter;

// Reads a revision: members in any order, a member given twice refused.
// The revision skips unknown members and needs all five; its config refuses
// unknown members and needs all but "skills" (none when missing); each skill
// refuses unknown members and needs all three. "agent" is one of the twelve
// lower-case agent names, exactly. `path` is where the value lies in its
// document (see json_error_locate).
Result<TaskRevision> task_revision_from_json(const nlohmann::json& value, const JsonPath& path = {});
Result<TaskConfig> task_config_from_json(const nlohmann::json& value, const JsonPath& path = {});

// Writes the revision as one object in declared order.
void task_revision_write(JsonWriter& w, const TaskRevision& revision);

}  // namespace qh
