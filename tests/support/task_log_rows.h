#pragma once
// Task-log rows for tests: one call per row, every column but the words set
// to a plain default.

#include <cstdint>
#include <string>

#include "dot/task_log.h"

namespace qh::test {

inline TaskLogRow task_log_test_row(std::string id, int64_t ts, std::string project, std::string task,
                                    std::string result = "done") {
  TaskLogRow r;
  r.id = std::move(id);
  r.ts = ts;
  r.project = std::move(project);
  r.agent = "codex";
  r.task = std::move(task);
  r.result = std::move(result);
  return r;
}

}  // namespace qh::test
