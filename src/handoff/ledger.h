#pragma once
// The handoff ledger: an append-only JSON Lines file of receipts in the
// workspace's `.quillhart/ledger.jsonl`, one line per receipt or status
// change, guarded by an exclusive advisory lock on `ledger.lock` beside it.
// Readers take the last line of each id.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/files.h"
#include "core/unique_fd.h"
#include "store/lock_file.h"

namespace qh {

enum class LedgerState : uint8_t { Prepared, Launched, Acked, Failed, Interrupted, Unconfirmed };

// "prepared", "launched", "acked", "failed", "interrupted", "unconfirmed".
std::string_view ledger_state_name(LedgerState state);

// Where a hand-over stands. `reason` belongs to failed and unconfirmed only.
struct LedgerStatus {
  LedgerState state = LedgerState::Prepared;
  std::string reason;

  static LedgerStatus prepared() { return {LedgerState::Prepared, {}}; }
  static LedgerStatus launched() { return {LedgerState::Launched, {}}; }
  static LedgerStatus acked() { return {LedgerState::Acked, {}}; }
  static LedgerStatus failed(std::string reason) { return {LedgerState::Failed, std::move(reason)}; }
  static LedgerStatus interrupted() { return {LedgerState::Interrupted, {}}; }
  static LedgerStatus unconfirmed(std::string reason) { return {LedgerState::Unconfirmed, std::move(reason)}; }

  bool has_reason() const { return state == LedgerState::Failed || state == LedgerState::Unconfirmed; }
  bool operator==(const LedgerStatus& o) const {
    return state == o.state && (!has_reason() || reason == o.reason);
  }
};

// One receipt. Members in the order of the keys of its JSON line.
struct LedgerEntry {
  std::string id;
  uint64_t ts = 0;
  std::string kind;
  LedgerStatus status;
  std::string source_agent;
  std::string source_session;
  std::string target_agent;
  std::string workspace;
  std::optional<std::string> git_branch;
  std::optional<std::string> git_head;
  std::string handoff_path;
  std::string prompt_sha256;
  std::string fidelity;
  std::vector<std::string> limitations;
  std::map<std::string, uint64_t> redactions;
  bool note_present = false;
  std::optional<std::string> chain_id;
  bool auto_ = false;  // JSON key "auto": the system made the hand-over on its own

  bool operator==(const LedgerEntry&) const = default;
};

// What the writer of a new receipt supplies.
struct LedgerEntryInit {
  std::string source_agent;
  std::string source_session;
  std::string target_agent;
  std::string workspace;
  std::optional<std::string> git_branch;
  std::optional<std::string> git_head;
  std::string handoff_path;
  std::string prompt_sha256;
  std::string fidelity;
  std::vector<std::string> limitations;
  std::map<std::string, uint64_t> redactions;
};

// A new receipt: fresh random id, the current time, kind "handoff", status
// prepared, no chain, no note, not automatic. Touches no file.
LedgerEntry ledger_entry_new(LedgerEntryInit init);

// The receipt's JSON line (compact, every key, without the line feed).
Result<std::string> ledger_entry_to_json_line(const LedgerEntry& entry);
// Reads one JSON line; nothing when it is not a valid receipt.
std::optional<LedgerEntry> ledger_entry_from_json_line(std::string_view line);

// Creates `.quillhart` (0700) when missing, refuses one that is not a real
// directory, and waits for the exclusive lock on its `ledger.lock` (0600).
// Messages: "Ledger storage must be a real directory", "could not open ledger
// lock {path}", "Ledger lock must be a regular file", "could not lock handoff
// ledger".
Result<LockFile> ledger_lock(const std::filesystem::path& workspace);

// Appends one receipt as a new line, starting it on a fresh line even when an
// earlier append was cut short, and flushes file and directory to stable
// storage. The held lock is the caller's proof that nobody else is writing.
Status ledger_append_entry(const LockFile& lock, const std::filesystem::path& workspace,
                           const LedgerEntry& entry);

// The current receipts, one per id (its last line), newest first, at most
// `limit` of them. Lines that cannot be read as receipts are skipped; a
// missing ledger is empty.
Result<std::vector<LedgerEntry>> ledger_read_entries(const LockFile& lock, const std::filesystem::path& workspace,
                                                     std::optional<uint64_t> limit = std::nullopt);

// Longest line read as a receipt. A receipt takes a few hundred bytes; a
// longer line is passed over like any line that is not a receipt, without
// ever being held whole.
inline constexpr size_t kLedgerMaxLineBytes = size_t{1} << 20;

// Reads an open file of receipt lines (the ledger, or an archived export)
// and calls `on_entry` with each line that reads as a receipt, in file order.
// Blank lines, lines that are not UTF-8 or not receipts, and lines over
// kLedgerMaxLineBytes are skipped. Fails with "not a regular file" for
// anything else at the descriptor, or with the operating system's error
// when a read fails.
Status ledger_for_each_entry(UniqueFd fd, const std::function<void(LedgerEntry&&)>& on_entry);

// What a ledger or export that is not one regular file is refused with.
inline constexpr const char* kLedgerFileRefused = "Ledger file must be regular and not hard-linked";
// `options` for open_private_file of a ledger or an export: a file that is
// not regular or has more than one hard link is refused (kLedgerFileRefused)
// before anything about it changes.
PrivateFileOptions ledger_file_options(PrivateFileOptions options);

// Flushes the directory holding `path` ("." for a bare name) to stable
// storage; a symbolic link in place of that directory is refused, as the
// ledger's own `.quillhart` must be real. (`ledger export` flushes the
// directory it opened itself, following links.)
Status ledger_sync_parent_dir(const std::filesystem::path& path);

// The names of a workspace's ledger and of its lock, in its `.quillhart`.
inline constexpr std::string_view kLedgerFileName = "ledger.jsonl";
inline constexpr std::string_view kLedgerLockName = "ledger.lock";

// True for the name of an archived receipt file beside the ledger
// ("ledger-export-*.jsonl"), such as an export written there.
bool ledger_archive_name(std::string_view name);

// The workspace's ledger file.
std::filesystem::path ledger_path(const std::filesystem::path& workspace);

}  // namespace qh
