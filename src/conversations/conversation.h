#pragma once
// A conversation with a coding agent, turn by turn: the task it runs, the
// current turn and its status, the agent's thread, the worktree, the
// history shown to the user, the agent's open requests, the last error and
// the worktree's change list. Stored whole as compact JSON in the
// `conversations` table and shared with the desktop application.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "task_store/task_revision.h"
#include "base/result.h"

namespace qh {

inline constexpr size_t kConversationItemTextLimit = 262144;
inline constexpr size_t kConversationItemLimit = 500;

struct ConversationItem {
  std::string id;
  std::string kind;
  std::string title;
  std::string text;
  std::string status;
  bool operator==(const ConversationItem&) const = default;
};

// A request of the agent that waits for the user's answer.
struct PendingRequest {
  std::string id;      // the key of its answer
  std::string kind;    // "command", "file", "questions"
  nlohmann::json detail;  // what the user is asked, as the agent sent it
  bool operator==(const PendingRequest&) const = default;
};

struct Conversation {
  std::string id;
  std::string workspace;
  TaskRevision revision;
  std::string request;
  int64_t turn = 0;
  std::optional<std::string> thread_id;
  std::optional<std::string> provider_turn_id;
  std::string status;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<std::string> worktree;
  std::optional<std::string> branch;
  std::optional<std::string> base_head;
  std::vector<ConversationItem> items;
  std::vector<PendingRequest> pending;
  std::optional<std::string> error;
  std::string changes;
};

// "queued", "starting", "running" and "waiting": the turn is in progress.
bool conversation_status_is_active(std::string_view status);

// The compact JSON text: all 17 members in declared order, absent ones null.
Result<std::string> conversation_to_json(const Conversation& c);
// Reads a record: one object (white space may follow), members in any order,
// unknown members skipped, a member given twice refused, the required ones
// present, "items" and "pending" arrays.
Result<Conversation> conversation_from_json(std::string_view text);

// Replaces the item with the same id in place, else appends it. Errors:
// "A conversation item exceeded 256 KiB" and "Conversation reached 500
// items; start a new conversation"; the conversation is unchanged then.
Status conversation_upsert_item(Conversation& c, ConversationItem item);
// The item with that id, or nullptr.
const ConversationItem* conversation_find_item(const Conversation& c, std::string_view id);

// Removes every pending request with that id; when none is left and the
// status is active, the status becomes "running".
void conversation_resolve_pending(Conversation& c, std::string_view request_id);

}  // namespace qh
