/*
 * Keeps saved SSH project connections as JSON bodies keyed by id in a SQLite file, next to a table
 * of pending request receipts. Each public operation except pending_request_count opens the store
 * through remote_hosts_open, which applies the schema, and works on that one handle. Bodies are
 * encoded and decoded only through remote_json, so an unreadable body fails whichever read meets
 * it. Saving and removing run inside an immediate transaction, so their checks and their write see
 * the same table contents.
 */
#include "remote/remote_hosts.h"

#include <fmt/format.h>

#include "core/paths.h"
#include "core/random.h"
#include "core/text.h"
#include "adapters/hermes/hermes_config.h"
#include "remote/remote_json.h"
#include "store/sqlite_db.h"
#include "store/statement.h"
#include "store/transaction.h"

namespace qh {

namespace {

namespace fs = std::filesystem;

// Both statements are IF NOT EXISTS, so running them on every open leaves an existing file's
// tables as they are. Receipts refer to a host only through the host_id text, with no foreign key,
// so remote_host_remove has to count them itself.
constexpr std::string_view kHostsSchema =
    "CREATE TABLE IF NOT EXISTS hosts (id TEXT PRIMARY KEY, body TEXT NOT NULL); "
    "CREATE TABLE IF NOT EXISTS pending_requests (id TEXT PRIMARY KEY, host_id TEXT NOT NULL, "
    "action TEXT NOT NULL, digest TEXT NOT NULL)";

// Byte limits, checked on the untrimmed strings; 120 matches the "1–120 bytes" label message.
constexpr size_t kLabelLimit = 120;
constexpr size_t kSshHostLimit = 256;
constexpr size_t kHostPathLimit = 4096;

// Decodes column 0 as a host body; a decoding failure is returned as a conversion error of column
// 0 rather than as the bare JSON error.
Result<RemoteHost> read_host_body(const Statement& stmt) {
  auto host = remote_host_from_body(stmt.column_text_view(0));
  if (!host.ok()) return stmt.conversion_error(0, std::move(host).error());
  return host;
}

// Reads rows in id order; the first row that fails to decode aborts the scan, and no partial list
// is returned.
Result<std::vector<RemoteHost>> list_hosts_on(sqlite3* db) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(db, "SELECT body FROM hosts ORDER BY id"));
  std::vector<RemoteHost> out;
  for (;;) {
    QH_TRY_ASSIGN(row, stmt.step());
    if (!row) break;
    QH_TRY_ASSIGN(host, read_host_body(stmt));
    out.push_back(std::move(host));
  }
  return out;
}

// A 9-byte value passes if it is exactly "quillhart" or starts with '/'; any other length must be
// non-empty and start with '/'. So "quillhart" and "/usr/bin/qh" pass, while "qh", "" and "
// quillhart" fail. Only after the shape check are length and control codes tested.
Status check_executable(const std::string& binary) {
  const bool shaped = binary.size() == 9 ? (binary == "quillhart" || binary.front() == '/')
                                         : (!binary.empty() && binary.front() == '/');
  if (!shaped) return AppError("Remote executable must be quillhart or an absolute path");
  if (binary.size() > kHostPathLimit || has_control_code(binary)) return AppError("Invalid remote executable path");
  return ok_status();
}

}  // namespace

Result<PrivateStore> remote_private_store_open(const fs::path& dir, std::string_view file_name) {
  PrivateStoreOptions options;
  options.dir = dir;
  options.file_name = std::string(file_name);
  options.not_directory_message = "Remote storage must be a real directory";
  options.reset_directory_mode = false;
  options.not_private_file_message = "Remote storage must be a private regular file";
  options.synchronous_full = true;
  return open_private_store(options);
}

// The schema runs on every open, so even a freshly created file has both tables before any query.
Result<PrivateStore> remote_hosts_open(const fs::path& data_home) {
  QH_TRY_ASSIGN(store, remote_private_store_open(data_home, kRemoteHostsFile));
  QH_TRY_STATUS(sqlite_exec(store.db.get(), kHostsSchema));
  return store;
}

// The label is trimmed only for the emptiness test, so an all-space label fails but surrounding
// spaces count toward the 120 bytes. The lane check gets trimmed values and substitutes "hermes"
// for a blank binary. A blank or all-space binary is still refused afterwards by check_executable,
// because it is empty or starts with a space.
Status remote_host_validate(const RemoteHost& host) {
  if (auto id = uuid_parse(host.id); !id.ok()) return std::move(id).error().context("Invalid remote host identity");
  if (trim(host.label).empty() || host.label.size() > kLabelLimit || has_control_code(host.label)) {
    return AppError("Use a host label of 1\u2013120 bytes");
  }
  const std::string_view command = trim(host.binary);
  QH_TRY_STATUS(validate_ssh_lane(SshLane{std::string(trim(host.ssh_host)), std::nullopt,
                                          std::string(command.empty() ? std::string_view("hermes") : command)}));
  if (host.ssh_host.size() > kSshHostLimit) return AppError("SSH host is too long");
  QH_TRY_STATUS(check_executable(host.binary));
  // The workspace is tested on its native bytes: the first byte must be '/', and the whole path is
  // at most 4096 bytes.
  const std::string& ws = host.workspace.native();
  if (ws.empty() || ws.front() != '/' || ws.size() > kHostPathLimit || has_control_code(ws)) {
    return AppError("Remote project must be an absolute path without control characters");
  }
  return ok_status();
}

// Host and binary compare as exact bytes, so "host" and " host" are different endpoints.
bool remote_host_same_endpoint(const RemoteHost& a, const RemoteHost& b) {
  return a.ssh_host == b.ssh_host && a.binary == b.binary && paths_equal_ignoring_dots(a.workspace, b.workspace);
}

Result<std::vector<RemoteHost>> remote_hosts_list(const fs::path& data_home) {
  QH_TRY_ASSIGN(store, remote_hosts_open(data_home));
  return list_hosts_on(store.db.get());
}

// A text matches a host if it equals either that host's id or its label. Two hosts labelled
// "work", or a label equal to another host's id, give the ambiguity error; the store is closed
// again before matching.
Result<RemoteHost> remote_host_lookup(const fs::path& data_home, std::string_view text) {
  QH_TRY_ASSIGN(hosts, remote_hosts_list(data_home));
  std::vector<RemoteHost> found;
  for (auto& host : hosts) {
    if (host.id == text || host.label == text) found.push_back(std::move(host));
  }
  if (found.empty()) return AppError("Remote connection not found; use quillhart remote hosts");
  if (found.size() > 1) return AppError("Several connections share this label; choose its full ID");
  return std::move(found.front());
}

// Every refusal (changed endpoint, duplicate endpoint, full table) comes before the insert, so a
// refused save writes nothing.
Status remote_host_save(const fs::path& data_home, const RemoteHost& host) {
  QH_TRY_ASSIGN(store, remote_hosts_open(data_home));
  sqlite3* db = store.db.get();
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(db));
  bool existing = false;
  {
    QH_TRY_ASSIGN(stmt, Statement::prepare(db, "SELECT body FROM hosts WHERE id=?1"));
    QH_TRY_STATUS(stmt.bind(host.id));
    QH_TRY_ASSIGN(row, stmt.step());
    if (row) {
      QH_TRY_ASSIGN(saved, read_host_body(stmt));
      if (!remote_host_same_endpoint(saved, host)) {
        return AppError(
            "A saved connection\u2019s endpoint cannot change; its request receipts belong to that SSH host and "
            "project");
      }
      existing = true;
    }
  }
  {
    // Scans every other id, so one endpoint can never be saved under two identities.
    QH_TRY_ASSIGN(stmt, Statement::prepare(db, "SELECT body FROM hosts WHERE id<>?1"));
    QH_TRY_STATUS(stmt.bind(host.id));
    for (;;) {
      QH_TRY_ASSIGN(row, stmt.step());
      if (!row) break;
      QH_TRY_ASSIGN(other, read_host_body(stmt));
      if (remote_host_same_endpoint(other, host)) {
        return AppError("This SSH project connection is already saved; use its existing identity and receipts");
      }
    }
  }
  {
    // The count includes the row being relabelled, so only new ids hit the limit: with 32 rows,
    // updating one passes and adding a 33rd fails.
    QH_TRY_ASSIGN(stmt, Statement::prepare(db, "SELECT count(*) FROM hosts"));
    QH_TRY_ASSIGN(row, stmt.step());
    if (!row) return store_no_rows_error();
    if (!existing && stmt.column_int64(0) >= static_cast<int64_t>(kRemoteHostLimit)) {
      return AppError(fmt::format("At most {} remote project connections can be saved", kRemoteHostLimit));
    }
  }
  // The body is built only after the checks; a workspace that is not UTF-8 fails here.
  QH_TRY_ASSIGN(body, remote_host_body(host));
  {
    QH_TRY_ASSIGN(stmt, Statement::prepare(db, "INSERT INTO hosts(id,body) VALUES(?1,?2) ON CONFLICT(id) DO UPDATE "
                                               "SET body=excluded.body"));
    QH_TRY_STATUS(stmt.bind(host.id, body));
    QH_TRY_STATUS(stmt.run());
  }
  return tx.commit();
}

// Lookup opens and closes its own store. The receipt count is then taken inside the same immediate
// transaction as the delete, so the check and the delete see the same table contents.
Status remote_host_remove(const fs::path& data_home, std::string_view text) {
  QH_TRY_ASSIGN(host, remote_host_lookup(data_home, text));
  // A stored host whose id is not a valid UUID cannot be removed through this path.
  QH_TRY_STATUS(uuid_parse(host.id));
  QH_TRY_ASSIGN(store, remote_hosts_open(data_home));
  sqlite3* db = store.db.get();
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(db));
  QH_TRY_ASSIGN(receipts, pending_request_count(db, host.id));
  if (receipts > 0) return AppError("Resolve this connection\u2019s unconfirmed requests before removing it");
  QH_TRY_ASSIGN(stmt, Statement::prepare(db, "DELETE FROM hosts WHERE id=?1"));
  QH_TRY_STATUS(stmt.bind(host.id));
  QH_TRY_STATUS(stmt.run());
  return tx.commit();
}

Result<std::vector<PendingRemoteRequest>> pending_requests_list(const fs::path& data_home) {
  QH_TRY_ASSIGN(store, remote_hosts_open(data_home));
  // Rows come in rowid order, and each column must read as text, or the whole list fails.
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.db.get(), "SELECT host_id,id,action FROM pending_requests ORDER BY rowid"));
  std::vector<PendingRemoteRequest> out;
  for (;;) {
    QH_TRY_ASSIGN(row, stmt.step());
    if (!row) break;
    QH_TRY_ASSIGN(host_id, stmt.read_text(0));
    QH_TRY_ASSIGN(request_id, stmt.read_text(1));
    QH_TRY_ASSIGN(action, stmt.read_text(2));
    out.push_back(PendingRemoteRequest{std::move(host_id), std::move(request_id), std::move(action)});
  }
  return out;
}

// Opens no transaction of its own; the count is only as current as the transaction the caller
// holds.
Result<int64_t> pending_request_count(sqlite3* db, std::string_view host_id) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(db, "SELECT count(*) FROM pending_requests WHERE host_id=?1"));
  QH_TRY_STATUS(stmt.bind(host_id));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return store_no_rows_error();
  return stmt.column_int64(0);
}

// Both ids must parse as UUIDs before the store is opened; a DELETE that matches no row still
// succeeds.
Status pending_request_delete(const fs::path& data_home, std::string_view host_id, std::string_view request_id) {
  QH_TRY_STATUS(uuid_parse(host_id));
  QH_TRY_STATUS(uuid_parse(request_id));
  QH_TRY_ASSIGN(store, remote_hosts_open(data_home));
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.db.get(), "DELETE FROM pending_requests WHERE host_id=?1 AND id=?2"));
  QH_TRY_STATUS(stmt.bind(host_id, request_id));
  return stmt.run();
}

}  // namespace qh
