/*
 * Reads and writes conversation rows through prepared statements on the task store's connection.
 * Loads parse the record column back into a Conversation. Writes first encode the full record and
 * a summary without items, pending requests or changes. They then update only the row whose id and
 * turn still match, so the changed-row count tells the caller whether its turn was superseded.
 */
#include "conversations/conversation_store.h"

#include "core/clock.h"
#include "store/sqlite_db.h"
#include "store/statement.h"
#include "task_store/task_store.h"

namespace qh {

Result<Conversation> conversation_load(TaskStore& store, std::string_view id) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), "SELECT record FROM conversations WHERE id=?1"));
  QH_TRY_STATUS(stmt.bind(id));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return store_no_rows_error();
  QH_TRY_ASSIGN(record, stmt.read_text(0));
  return conversation_from_json(record);
}

Result<bool> conversation_turn_is_stale(TaskStore& store, std::string_view id, int64_t turn) {
  // The expression yields 1 or 0 in one column, so a cancelled row and a row on another turn both
  // read as stale.
  QH_TRY_ASSIGN(stmt,
                Statement::prepare(store.get(), "SELECT cancelled<>0 OR turn<>?2 FROM conversations WHERE id=?1"));
  QH_TRY_STATUS(stmt.bind(id, turn));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return store_no_rows_error();
  QH_TRY_ASSIGN(stale, stmt.read_int64(0));
  return stale != 0;
}

Result<EncodedConversation> conversation_encode_record_and_summary(const Conversation& c) {
  QH_TRY_ASSIGN(record, conversation_to_json(c));
  // Only the full record is checked against the limit; the summary drops three members and is
  // never longer.
  if (record.size() > kConversationRecordLimit) {
    return AppError("Conversation reached its 2 MiB history limit; start a new conversation");
  }
  Conversation copy = c;
  copy.items.clear();
  copy.pending.clear();
  copy.changes.clear();
  QH_TRY_ASSIGN(summary, conversation_to_json(copy));
  return EncodedConversation{std::move(record), std::move(summary)};
}

Status conversation_save_turn(TaskStore& store, Conversation& c) {
  // The time is stamped before encoding so the record's updatedAt and the row's updated_at column
  // agree.
  c.updated_at = clock_now_ms();
  QH_TRY_ASSIGN(encoded, conversation_encode_record_and_summary(c));
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "UPDATE conversations SET status=?3,updated_at=?4,record=?5,summary=?6 "
                                         "WHERE id=?1 AND turn=?2"));
  QH_TRY_STATUS(stmt.bind(c.id, c.turn, c.status, c.updated_at, encoded.record, encoded.summary));
  QH_TRY_STATUS(stmt.run());
  // Zero changed rows means the turn number moved on or the row is gone; the write is then lost,
  // not retried.
  if (sqlite_changes(store.get()) != 1) return AppError("Conversation turn changed while running");
  return ok_status();
}

Result<bool> conversation_mark_starting(TaskStore& store, std::string_view id, int64_t turn,
                                        const Conversation& c) {
  QH_TRY_ASSIGN(encoded, conversation_encode_record_and_summary(c));
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "UPDATE conversations SET status='starting',record=?3,summary=?4 "
                                         "WHERE id=?1 AND turn=?2 AND status='queued' AND cancelled=0"));
  QH_TRY_STATUS(stmt.bind(id, turn, encoded.record, encoded.summary));
  QH_TRY_STATUS(stmt.run());
  // False covers a row that is already past queued, cancelled, on another turn or missing.
  return sqlite_changes(store.get()) == 1;
}

}  // namespace qh
