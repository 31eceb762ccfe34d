#pragma once
// The long-running roles that hidden first arguments select. Each gets its
// arguments already checked by the program entry.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace qh {

// --quillhart-scheduler DIR
Status run_scheduler_worker(const std::filesystem::path& data_dir);
// --quillhart-github-poll DIR AUTOMATION_ID VERSION WATCH_GENERATION
Status run_github_poll_worker(const std::filesystem::path& data_dir, const std::string& automation_id,
                              int64_t version, const std::string& watch_generation);
// --quillhart-automation-worker DIR RUN_ID
Status run_automation_worker(const std::filesystem::path& data_dir, const std::string& run_id);
// --quillhart-conversation-worker DIR CONVERSATION_ID TURN
Status run_conversation_worker(const std::filesystem::path& data_dir, const std::string& conversation_id,
                               int64_t turn);

}  // namespace qh
