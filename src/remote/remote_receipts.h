#pragma once
// The host's receipts of remote changes, `remote-requests.sqlite3` in the
// daemon directory: one row per admitted change, holding the reply once the
// change is carried out, so that no request id is ever carried out twice and
// its outcome can be asked for again. Rows are never changed after their
// reply is recorded, nor removed.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "remote/remote_protocol.h"
#include "store/private_store.h"

struct sqlite3;

namespace qh {

inline constexpr std::string_view kRemoteReceiptsFile = "remote-requests.sqlite3";
// Once the store holds this many rows, new changes are refused.
inline constexpr size_t kRemoteReceiptLimit = 100'000;

// The store in `daemon_dir`, with its schema in place.
Result<PrivateStore> remote_receipts_open(const std::filesystem::path& daemon_dir);

// Admitted: carry the change out, then record its reply.
struct ReceiptAdmitted {};
// The request was seen before: send this reply and do nothing.
struct ReceiptRecalled {
  RemoteReply reply;
};
using ReceiptAdmission = std::variant<ReceiptAdmitted, ReceiptRecalled>;

// Admits request `id` for `project` (the canonical project path) under its
// digest, in one immediate transaction. Errors: another digest under the
// same id; a full store; a project path that is not UTF-8; the store's.
Result<ReceiptAdmission> remote_receipt_admit(sqlite3* db, std::string_view id, const std::filesystem::path& project,
                                              std::string_view digest);
// Stores the reply text of an admitted request.
Status remote_receipt_record(sqlite3* db, std::string_view id, std::string_view reply_json);
// What is known of request `id` as asked from `project`: its recorded reply,
// or a stand-in reply (uncertain) for an unknown or unfinished request.
// Fails when the request belongs to another project.
Result<RemoteReply> remote_receipt_status(sqlite3* db, std::string_view id, const std::filesystem::path& project);

}  // namespace qh
