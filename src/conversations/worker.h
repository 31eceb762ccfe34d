#pragma once
// The conversation worker: the process the background scheduler starts for
// one queued turn of a conversation. It checks that the turn is still
// wanted, marks it "starting", prepares the worktree and the prompt, runs
// the agent through the transport of the task's agent, records the changes
// left in the worktree and saves the outcome. A failed turn is recorded by
// the worker itself, so the desktop application always finds a final
// status and an error text.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "conversations/conversation.h"
#include "conversations/transport/agent_process.h"

namespace qh {

struct TaskStore;

// The worker process's work from start to exit. Success includes a failed
// turn whose failure was recorded.
Status conversation_worker_main(const std::filesystem::path& data_home, const std::filesystem::path& store_dir,
                                const std::string& conversation_id, int64_t turn);

// Everything between "starting" and the final save of a successful turn.
// On error the row holds whatever was saved last.
Status conversation_drive_turn(Conversation& c, const std::filesystem::path& data_home,
                               const std::filesystem::path& store_dir, TaskStore& store, const std::atomic<bool>& stop,
                               const std::string& conversation_id, int64_t turn, const TurnClock& clock = {});

}  // namespace qh
