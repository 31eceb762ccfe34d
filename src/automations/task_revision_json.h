#pragma once
// The JSON form of a saved task revision, as conversations and automation
// runs carry it: members in the order taskId, revisionId, version,
// createdAt, config {name, agent, instructions, files, skills}.

#include <nlohmann/json_fwd.hpp>

#include "automations/automation_records.h"
#include "base/result.h"

namespace qh {

class JsonWriter;

// Reads a revision: members in any order, unknown members skipped, every
// declared member required; "agent" is a lower-case agent name.
Result<TaskRevision> task_revision_from_json(const nlohmann::json& value);

// Writes the revision as one object in declared order.
void task_revision_write(JsonWriter& w, const TaskRevision& revision);

}  // namespace qh
