/*
 * Keeps one SQLite row per admitted remote change so that a repeated request id is answered from
 * what is stored instead of being carried out again. remote_receipts_open puts the table in place;
 * remote_receipt_admit looks the id up and inserts it inside one immediate transaction; the caller
 * then carries the change out and stores its reply with remote_receipt_record;
 * remote_receipt_status reads back whatever is known. A row whose reply is still NULL therefore
 * marks a change that was admitted but whose outcome was never recorded.
 */
#include "remote/remote_receipts.h"

#include "core/paths.h"
#include "core/text.h"
#include "remote/remote_hosts.h"
#include "store/sqlite_db.h"
#include "store/statement.h"
#include "store/transaction.h"

namespace qh {

namespace {

// `reply` stays NULL from admission until remote_receipt_record fills it, and `id` as primary key
// lets each request id hold at most one row.
constexpr std::string_view kReceiptsSchema =
    "CREATE TABLE IF NOT EXISTS remote_requests(id TEXT PRIMARY KEY, workspace TEXT NOT NULL, digest TEXT NOT NULL, "
    "reply TEXT)";

}  // namespace

Result<PrivateStore> remote_receipts_open(const std::filesystem::path& daemon_dir) {
  QH_TRY_ASSIGN(store, remote_private_store_open(daemon_dir, kRemoteReceiptsFile));
  QH_TRY_STATUS(sqlite_exec(store.db.get(), kReceiptsSchema));
  return store;
}

Result<ReceiptAdmission> remote_receipt_admit(sqlite3* db, std::string_view id, const std::filesystem::path& project,
                                              std::string_view digest) {
  // The immediate transaction takes the write lock before the lookup, so two admissions of one id
  // cannot both find no row and both insert.
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(db));
  {
    QH_TRY_ASSIGN(stmt, Statement::prepare(db, "SELECT digest FROM remote_requests WHERE id=?1"));
    QH_TRY_STATUS(stmt.bind(id));
    QH_TRY_ASSIGN(row, stmt.step());
    if (row) {
      // The same id under another digest means different canonical request text, so it is refused
      // rather than answered as a repeat.
      if (stmt.column_text_view(0) != digest) return AppError("Request ID was already used for a different action");
      // Releases the SELECT before the commit and before remote_receipt_status prepares its own
      // statement on the same connection.
      stmt = Statement();
      QH_TRY_STATUS(tx.commit());
      QH_TRY_ASSIGN(reply, remote_receipt_status(db, id, project));
      return ReceiptAdmission(ReceiptRecalled{std::move(reply)});
    }
  }
  {
    QH_TRY_ASSIGN(stmt, Statement::prepare(db, "SELECT count(*) FROM remote_requests"));
    QH_TRY_ASSIGN(row, stmt.step());
    if (!row) return store_no_rows_error();
    // At 100,000 rows every new id is refused; rows are never removed, but repeats of known ids
    // are still answered above.
    if (stmt.column_int64(0) >= static_cast<int64_t>(kRemoteReceiptLimit)) {
      return AppError("Remote receipt storage is full; retained request identities prevent duplicate input");
    }
  }
  if (!is_valid_utf8(project.native())) return AppError("Project path must be UTF-8");
  {
    QH_TRY_ASSIGN(stmt, Statement::prepare(db, "INSERT INTO remote_requests(id,workspace,digest) VALUES(?1,?2,?3)"));
    QH_TRY_STATUS(stmt.bind(id, project.native(), digest));
    QH_TRY_STATUS(stmt.run());
  }
  QH_TRY_STATUS(tx.commit());
  return ReceiptAdmission(ReceiptAdmitted{});
}

// Called after the admitted change has run; the reply text is stored exactly as given.
Status remote_receipt_record(sqlite3* db, std::string_view id, std::string_view reply_json) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(db, "UPDATE remote_requests SET reply=?2 WHERE id=?1"));
  QH_TRY_STATUS(stmt.bind(id, reply_json));
  return stmt.run();
}

Result<RemoteReply> remote_receipt_status(sqlite3* db, std::string_view id, const std::filesystem::path& project) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(db, "SELECT workspace,reply FROM remote_requests WHERE id=?1"));
  QH_TRY_STATUS(stmt.bind(id));
  QH_TRY_ASSIGN(row, stmt.step());
  // No row may mean the request never arrived, so the answer is an uncertain reply rather than an
  // error.
  if (!row) {
    return RemoteReply{std::string(id), nullptr,
                       "Request is unknown. It may not have reached this host. Reconnect using the same request ID "
                       "to avoid duplicate input.",
                       true};
  }
  QH_TRY_ASSIGN(workspace, stmt.read_text(0));
  // Compared ignoring dot components, so a request id cannot reveal an outcome belonging to
  // another project.
  if (!paths_equal_ignoring_dots(workspace, project)) return AppError("Request belongs to another project");
  QH_TRY_ASSIGN(reply, stmt.read_optional_text(1));
  if (!reply) {
    return RemoteReply{std::string(id), nullptr,
                       "Request was accepted but its outcome is unconfirmed. Inspect sessions before issuing a new "
                       "action; the same request will never be sent twice.",
                       true};
  }
  // The stored text goes through the same reader as any reply received over the wire.
  return remote_reply_from_json(*reply);
}

}  // namespace qh
