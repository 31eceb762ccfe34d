#pragma once
// Conversation rows of the task store as the conversation worker uses them:
// load, the staleness test, and writes that always name the turn they
// belong to, so a superseded turn can never overwrite a newer one.

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "conversations/conversation.h"

namespace qh {

struct TaskStore;

inline constexpr size_t kConversationRecordLimit = 2097152;

// The stored record of the row; a missing row is "Query returned no rows".
Result<Conversation> conversation_load(TaskStore& store, std::string_view id);

// True when the row is marked cancelled or its turn is no longer `turn`.
// A missing row is an error, not "stale".
Result<bool> conversation_turn_is_stale(TaskStore& store, std::string_view id, int64_t turn);

struct EncodedConversation {
  std::string record;
  std::string summary;  // the record with no items, no pending requests and no changes
};

// Fails with "Conversation reached its 2 MiB history limit; start a new
// conversation" when the record is longer than 2 MiB.
Result<EncodedConversation> conversation_encode_record_and_summary(const Conversation& c);

// Restamps "updatedAt" and writes status, time, record and summary on the row
// of the conversation's id and turn. No such row: "Conversation turn changed
// while running".
Status conversation_save_turn(TaskStore& store, Conversation& c);

// Moves a queued, uncancelled row of this turn to "starting" with the given
// record (whose status is already "starting"); "updated_at" is left alone.
// True when the row changed.
Result<bool> conversation_mark_starting(TaskStore& store, std::string_view id, int64_t turn,
                                        const Conversation& c);

}  // namespace qh
