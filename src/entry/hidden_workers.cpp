#include "entry/hidden_workers.h"

#include <unistd.h>

#include "automations/background/scheduler_process.h"
#include "automations/runner/github_poll_worker.h"
#include "automations/runner/run_worker.h"
#include "conversations/worker.h"
#include "core/data_home.h"

namespace qh {

Status run_scheduler_worker(const std::filesystem::path& data_dir) {
  // A scheduler started by hand, not by start-up (which starts it as a
  // session leader already), leaves its starter's session too.
  (void)::setsid();
  return scheduler_main(quillhart_home_dir(), data_dir);
}

Status run_github_poll_worker(const std::filesystem::path& data_dir, const std::string& automation_id,
                              int64_t version, const std::string& watch_generation) {
  return github_poll_worker_main(data_dir, automation_id, version, watch_generation);
}

Status run_automation_worker(const std::filesystem::path& data_dir, const std::string& run_id) {
  return execute_automation_run(quillhart_home_dir(), data_dir, run_id);
}

Status run_conversation_worker(const std::filesystem::path& data_dir, const std::string& conversation_id,
                               int64_t turn) {
  return conversation_worker_main(quillhart_home_dir(), data_dir, conversation_id, turn);
}

}  // namespace qh
