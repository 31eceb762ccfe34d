#include "entry/hidden_workers.h"

#include "automations/runner/github_poll_worker.h"
#include "automations/runner/run_worker.h"
#include "cli/unavailable.h"
#include "conversations/worker.h"

namespace qh {

// Each body becomes the call of the role's worker once its subsystem is part
// of the build.

Status run_scheduler_worker(const std::filesystem::path& data_dir) {
  return worker_unavailable("the background scheduler");
}

Status run_github_poll_worker(const std::filesystem::path& data_dir, const std::string& automation_id,
                              int64_t version, const std::string& watch_generation) {
  return github_poll_worker_main(data_dir, automation_id, version, watch_generation);
}

Status run_automation_worker(const std::filesystem::path& data_dir, const std::string& run_id) {
  return execute_automation_run(data_dir, run_id);
}

Status run_conversation_worker(const std::filesystem::path& data_dir, const std::string& conversation_id,
                               int64_t turn) {
  return conversation_worker_main(data_dir, conversation_id, turn);
}

}  // namespace qh
