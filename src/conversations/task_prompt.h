#pragma once
// The prompt of a task run: the task's header and instructions, its file
// references, the request and the selected skills.

#include <string>
#include <string_view>

#include "task_store/task_revision.h"

namespace qh {

std::string build_task_prompt(const TaskRevision& revision, std::string_view request);

}  // namespace qh
