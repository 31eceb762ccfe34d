/*
 * Ends a still-active turn: it loads the stored record, picks the final status from the row's
 * staleness, clears open requests and saves under the same turn.
 */
#include "conversations/conversation_stop.h"

#include "conversations/conversation_store.h"

namespace qh {

Status conversation_stop_turn(TaskStore& store, std::string_view conversation_id, int64_t turn,
                              std::string_view message) {
  QH_TRY_ASSIGN(c, conversation_load(store, conversation_id));
  if (c.turn != turn || !conversation_status_is_active(c.status)) return ok_status();
  QH_TRY_ASSIGN(stale, conversation_turn_is_stale(store, conversation_id, turn));
  // Stale means the row was cancelled or has moved on to another turn.
  c.status = stale ? "cancelled" : "interrupted";
  c.pending.clear();
  c.error = std::string(message);
  return conversation_save_turn(store, c);
}

}  // namespace qh
