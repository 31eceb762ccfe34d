#pragma once
// Connector receipts: `connector-receipts.jsonl` in the data home, one
// compact JSON line per tool call an MCP client made, each carrying the
// SHA-256 chain hash of its own content and of the line before it, so that
// a line edited, removed or inserted afterwards breaks the chain.
//
// Appends are serialised across threads and processes by an exclusive lock
// on the file itself, held from reading the last hash until the new line is
// written and flushed to stable storage.

#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/random.h"

namespace qh {

// One line, its members in the order they are written.
struct Receipt {
  std::string id;  // random version-4 UUID
  uint64_t ts = 0;  // Unix seconds of the append
  std::string prev;  // the previous line's hash; 64 zeros for the first
  std::string client;
  std::string scope;
  std::string tool;
  nlohmann::json args;  // any value; objects written with sorted keys
  std::string outcome;
  std::optional<std::string> project;
  std::optional<std::string> detail;
  std::string hash;  // receipt_chain_hash of the above
};

// What the first receipt of a file chains to.
inline constexpr std::string_view kReceiptGenesisHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

// `connector-receipts.jsonl` in the data home.
std::filesystem::path receipts_path(const std::filesystem::path& data_home);

// SHA-256, lower-case hex, of prev, then for id, ts, client, scope, tool,
// args (compact, sorted keys), outcome, project and detail each the byte
// 0x1F and the field's text (nothing for an absent project or detail).
std::string receipt_chain_hash(const Receipt& receipt);

// The receipt as its line: compact JSON without the final line feed.
Result<std::string> receipt_to_line(const Receipt& receipt);

// What an append records; the id, time, prev and hash are the append's.
struct ReceiptInput {
  std::string client;
  std::string scope;
  std::string tool;
  nlohmann::json args;
  std::string outcome;
  std::optional<std::string> project;
  std::optional<std::string> detail;
};

// Appends one receipt chained to the file's last, creating the file (0600)
// and its missing parent directories. Only the last receipt is read, from
// the end of the file, so the cost does not grow with the file; a file whose
// last line lacks its line feed gets one before the new line. Fails, writing
// nothing, when the last line that is not blank is not a receipt ("corrupt
// receipt line") or the random source fails; a write or flush failure is the
// system's error.
Result<Receipt> receipts_append(const std::filesystem::path& path, const ReceiptInput& input,
                                RandomSource random = try_random_bytes);

// Hands every receipt to `each` in file order (none when the file does not
// exist), blank lines skipped; the first error ends it. The errors of
// receipts_read_all.
Status receipts_for_each(const std::filesystem::path& path, const std::function<Status(Receipt&&)>& each);

// Every receipt in file order (none when the file does not exist); blank
// lines skipped. "read {path}" over an open failure; "corrupt receipt line"
// over the parse error of a line that is not a receipt.
Result<std::vector<Receipt>> receipts_read_all(const std::filesystem::path& path);

// At most `limit` receipts, newest first, of one project (matched byte for
// byte; receipts without one never match) or of all.
Result<std::vector<Receipt>> receipts_read_filtered(const std::filesystem::path& path,
                                                    const std::optional<std::string>& project, uint64_t limit);
// The same filter over receipts already read, in file order.
std::vector<Receipt> receipts_filter(std::vector<Receipt> receipts, const std::optional<std::string>& project,
                                     uint64_t limit);

// The chain check of receipts met one by one in file order.
class ReceiptChainCheck {
 public:
  // The next receipt: "receipt {id} (line {n}) does not chain to the
  // previous line" or "... was modified after it was written", n counting
  // receipts from 1.
  Status add(const Receipt& receipt);
  size_t count() const { return count_; }

 private:
  std::string expected_ = std::string(kReceiptGenesisHash);
  size_t count_ = 0;
};

// Checks the chain of receipts in file order: "receipt {id} (line {n}) does
// not chain to the previous line" or "... was modified after it was
// written", n counting receipts from 1.
Status receipts_verify_chain(const std::vector<Receipt>& receipts);

}  // namespace qh
