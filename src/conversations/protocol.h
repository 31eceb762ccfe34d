#pragma once
// The messages of a turn with `codex app-server --stdio`: the per-turn
// state, every message this side sends, and what each message received
// does to the conversation. The turn loop moves the bytes; nothing here
// reads or writes a stream.

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "conversations/answers.h"
#include "conversations/conversation.h"
#include "conversations/streamed_text.h"

namespace qh {

inline constexpr size_t kReviewDetailLimit = 262144;

// How this side names itself in a protocol's handshake.
nlohmann::json conversation_client_info();

enum class CodexPhase : uint8_t {
  InitializeSent = 0,
  ThreadRequested = 1,  // thread/start or thread/resume sent
  TurnRequested = 2,    // thread confirmed, turn/start sent
  TurnConfirmed = 3,
};

struct CodexTurnState {
  Conversation conversation;
  std::deque<nlohmann::json> outgoing;                // messages not yet written
  std::map<std::string, nlohmann::json> open_requests;  // pending id -> the app-server's request id
  CodexPhase phase = CodexPhase::InitializeSent;
  StreamedTexts streamed;                              // raw delta texts, redacted when saved
};

// Empties the pending list, records the turn's user item (the prompt) and
// queues `initialize`.
Result<CodexTurnState> codex_begin_turn(Conversation conversation, std::string_view prompt);

// Applies one message received from the app-server; an error ends the turn.
Status codex_handle_message(CodexTurnState& state, const nlohmann::json& message);

// Queues the reply to a pending request for a stored answer and removes the
// request. Fails with "This request is no longer active".
Status codex_answer_request(CodexTurnState& state, const std::string& pending_id, const Answer& answer);

// Queues `turn/interrupt` when both the thread and the turn are known.
void codex_queue_interrupt(CodexTurnState& state);

// Writes the redacted streamed texts into the conversation's items; called
// before every save of the conversation.
Status codex_publish_items(CodexTurnState& state);

// Helpers of the item table, public for their tests.
nlohmann::json codex_sanitize_json(const nlohmann::json& v);
std::string codex_content_text(const nlohmann::json& v);

}  // namespace qh
