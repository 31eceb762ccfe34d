#pragma once
// The per-session record file `<daemon dir>/sessions/<id>.json`: what the
// session runs, its last known state, its binding, the output its ring still
// holds and when it ended. Replaced whole and flushed to stable storage, so
// a reader never sees a partly written record.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/protocol/provider_binding.h"
#include "daemon/protocol/session_types.h"

namespace qh {

class DaemonSession;

inline constexpr size_t kSessionRecordMaxBytes = 8'388'608;
inline constexpr uint32_t kSessionRecordVersion = 1;

struct SessionRecord {
  uint32_t version = kSessionRecordVersion;
  SessionSpec spec;
  SessionInfo info;
  std::optional<ProviderSessionBindingSnapshot> binding;
  std::string output_base64;  // the held output, from info.first_seq to info.next_seq
  std::optional<uint64_t> ended_at;
};

// The record as compact JSON, no larger than 8 MiB. When only the output
// makes it larger, the oldest output is left out, in whole base64 groups of
// three bytes (info.first_seq moves forward so the stored range still
// matches); a record too large even without output fails with "session
// record exceeds its size limit". `info` is updated to what was written.
Result<std::string> session_record_serialize(const SessionSpec& spec, SessionInfo& info,
                                             const std::optional<ProviderSessionBindingSnapshot>& binding,
                                             std::string_view output, std::optional<uint64_t> ended_at);
// Reads a record's text: the six keys in any order, `binding` and `endedAt`
// may be absent; an unknown or repeated key is refused. No checks beyond the
// readers' own (the loader applies those).
Result<SessionRecord> session_record_parse(std::string_view text);
// The same, handing the output's base64 text to `take_output` (a view valid
// only during the call), with the rest of the record read whole, instead of
// copying it into `output_base64`, which stays empty. Not called when the
// record does not read.
Result<SessionRecord> session_record_parse(
    std::string_view text, const std::function<void(const SessionRecord&, std::string_view)>& take_output);

// Saves the session's record once, durably. Succeeds without writing when the
// session has no records directory, its record was removed, or its file is
// known to hold the very text this save would write (see
// session_adopt_record_file; each save notes what it wrote). Errors:
// "invalid session record id", the writers' errors, "session record exceeds
// its size limit", "could not persist daemon session record" with the
// cause. A failure marks the session dirty again so a later sweep retries.
Status session_write_record(DaemonSession& session);
// Saves many sessions' records as session_write_record does, several at a
// time, and flushes their directory once after the last file is in place
// rather than after each. The results, in the order of `sessions`; a failed
// directory flush fails every save that wrote into it.
std::vector<Status> sessions_write_records(const std::vector<std::shared_ptr<DaemonSession>>& sessions);
// Whether `file_text`, a record file as read, is exactly what a save of the
// session would write now. When it is, the session notes that its file holds
// it, so that a save writes nothing until something changes.
bool session_adopt_record_file(DaemonSession& session, std::string_view file_text);
// Deletes the record (a missing file is fine; the id must be a UUID),
// flushes the directory, then marks the record removed: later saves write
// nothing. A failure leaves the mark unset.
Status session_remove_record(DaemonSession& session);
// Saves the record; on failure notes "Session recovery state could not be
// saved: {}" as the session's recovery error and on standard error.
void session_persist_record_or_note(DaemonSession& session);
// The same for many sessions, saved as sessions_write_records does.
void sessions_persist_records_or_note(const std::vector<std::shared_ptr<DaemonSession>>& sessions);

}  // namespace qh
