/*
 * Saves a daemon session as a JSON record file and reads such a record back. session_write_record
 * takes a snapshot of the session under its state lock and serializes it. Only the newest output
 * bytes that fit within kSessionRecordMaxBytes are kept, base64-encoded. The text goes to a
 * temporary file that is synced and then renamed over `<id>.json`. The record mutex orders writes
 * against session_remove_record, which sets record_deleted so that later writes do nothing. A
 * failed write marks the session dirty again, and session_persist_record_or_note also reports the
 * error.
 */
#include "daemon/session_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/fd_io.h"
#include "core/hash.h"
#include "core/random.h"
#include "core/unique_fd.h"
#include "daemon/daemon_session.h"
#include "daemon/json_fields.h"
#include "json/fast_reader.h"
#include "json/writer.h"
#include "platform/platform.h"

namespace qh {

namespace {

using nlohmann::json;

// The only top-level keys a record may have; session_record_parse refuses any other key, while
// binding and endedAt may be left out.
constexpr std::array<std::string_view, 6> kRecordFields = {"version", "spec", "info", "binding", "output", "endedAt"};

// Padded base64 length: 4 characters for each started group of 3 bytes, e.g. 10 bytes gives 4 *
// (12 / 3) = 16.
size_t base64_length(size_t bytes) { return 4 * ((bytes + 2) / 3); }

// Runs the writer callback on a fresh JsonWriter and returns whatever finish yields, text or
// error.
template <typename F>
Result<std::string> write_value(F&& write) {
  JsonWriter out;
  write(out);
  return std::move(out).finish();
}

// The record's text around its output: everything before the output's
// characters, and everything after them.
struct RecordFrame {
  std::string head;
  std::string tail;
};

// The version is always 1, and endedAt becomes null when absent. The head ends with the output
// string's opening quote, so the base64 text is spliced in unescaped; base64 characters need no
// JSON escaping. The info is serialized here, so its first_seq changes the head's length.
Result<RecordFrame> record_frame(const std::string& spec_json, const SessionInfo& info, const std::string& binding_json,
                                 std::optional<uint64_t> ended_at) {
  QH_TRY_ASSIGN(info_json, write_value([&](JsonWriter& out) { session_info_write_json(out, info); }));
  RecordFrame f;
  f.head = "{\"version\":1,\"spec\":" + spec_json + ",\"info\":" + info_json + ",\"binding\":" + binding_json +
           ",\"output\":\"";
  f.tail = "\",\"endedAt\":" + (ended_at ? std::to_string(*ended_at) : std::string("null")) + "}";
  return f;
}

// How many of the newest output bytes fit beside the rest of the record.
Result<size_t> output_that_fits(const std::string& spec_json, SessionInfo info, const std::string& binding_json,
                                std::optional<uint64_t> ended_at, size_t output_size) {
  // info is a copy, so trial first_seq values never reach the caller. Each round sets first_seq to
  // match the kept bytes, because the digits of that number change the fixed part's size.
  size_t keep = output_size;
  for (int round = 0; round < 8; ++round) {
    info.first_seq = info.next_seq - keep;
    QH_TRY_ASSIGN(frame, record_frame(spec_json, info, binding_json, ended_at));
    const size_t fixed = frame.head.size() + frame.tail.size();
    if (fixed + base64_length(keep) <= kSessionRecordMaxBytes) return keep;
    if (keep == 0) break;
    // Shrinks to the whole base64 groups that fit the room left, and always by at least one byte.
    // For example, a room of 1002 characters gives 1002 / 4 * 3 = 750 bytes, which encode to 1000
    // characters. If even zero bytes do not fit, or eight rounds pass, the record is refused.
    const size_t room = fixed >= kSessionRecordMaxBytes ? 0 : kSessionRecordMaxBytes - fixed;
    keep = std::min(keep - 1, room / 4 * 3);
  }
  return AppError("session record exceeds its size limit");
}

// O_EXCL and O_NOFOLLOW make the open fail if the temporary name already exists or is a symlink,
// and 0600 keeps the file private to its owner. The file is synced before the rename, so the
// target name only ever points at complete contents. The close is checked because it can report a
// failed write. The directory sync makes the rename itself durable, and the caller unlinks the
// temporary file on failure.
Status write_temp_and_publish(const std::filesystem::path& dir, const std::filesystem::path& target,
                              const std::filesystem::path& temp, std::string_view bytes) {
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return AppError::from_errno(errno);
  QH_TRY_STATUS(write_all(fd.get(), bytes));
  QH_TRY_STATUS(platform::full_sync_fd(fd.get()));
  if (fd.close() != 0) return AppError::from_errno(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return AppError::from_errno(errno);
  return platform::sync_directory(dir);
}

// Flags the session as unsaved again after a failed write, undoing the reset in take_snapshot.
void mark_dirty(DaemonSession& session) {
  std::lock_guard lock(session.state_mutex());
  session.state().dirty = true;
}

struct RecordSnapshot {
  SessionSpec spec;
  SessionInfo info;
  std::optional<ProviderSessionBindingSnapshot> binding;
  std::string output;
  std::optional<uint64_t> ended_at;
};

// Everything is read under one hold of the state lock, so the output, info and binding belong to
// the same moment. dirty is cleared and saved_at is stamped here, before the write, and mark_dirty
// restores dirty if the write fails.
RecordSnapshot take_snapshot(DaemonSession& session) {
  std::lock_guard lock(session.state_mutex());
  SessionStateBlock& s = session.state();
  RecordSnapshot snap;
  snap.output = ring_contents(s.ring);
  s.saved_at = session.monotonic_now();
  s.dirty = false;
  snap.spec = session.spec();
  snap.info = session_build_info(session);
  snap.binding = s.binding;
  snap.ended_at = s.ended_at;
  return snap;
}

// The session id becomes the file name, so it must first parse as a UUID. The temporary name is a
// fresh random UUID with a leading dot, so concurrent writers do not share a temporary file. snap
// is non-const because serialization rewrites info.first_seq.
Status write_snapshot(const std::filesystem::path& dir, RecordSnapshot& snap) {
  auto id = uuid_parse(snap.info.id);
  if (!id.ok()) return std::move(id).error().context("invalid session record id");
  QH_TRY_ASSIGN(text, session_record_serialize(snap.spec, snap.info, snap.binding, snap.output, snap.ended_at));
  const std::filesystem::path target = dir / (snap.info.id + ".json");
  const std::filesystem::path temp = dir / ("." + uuid_v4() + ".tmp");
  Status written = write_temp_and_publish(dir, target, temp, text);
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return std::move(written).error().context("could not persist daemon session record");
  }
  return ok_status();
}

}  // namespace

// Changes the caller's info: first_seq is set to next_seq minus the kept byte count, so the record
// states which sequence range its output covers. For example, next_seq 5000 with 3000 output
// bytes, of which 2000 fit, gives first_seq 3000 and encodes the last 2000 bytes. The frame is
// then rebuilt with that final info.
Result<std::string> session_record_serialize(const SessionSpec& spec, SessionInfo& info,
                                             const std::optional<ProviderSessionBindingSnapshot>& binding,
                                             std::string_view output, std::optional<uint64_t> ended_at) {
  QH_TRY_ASSIGN(spec_json, write_value([&](JsonWriter& out) { session_spec_write_json(out, spec); }));
  QH_TRY_ASSIGN(binding_json, write_value([&](JsonWriter& out) {
                  if (binding) {
                    binding_write_json(out, *binding);
                  } else {
                    out.null();
                  }
                }));
  QH_TRY_ASSIGN(keep, output_that_fits(spec_json, info, binding_json, ended_at, output.size()));
  info.first_seq = info.next_seq - keep;
  QH_TRY_ASSIGN(frame, record_frame(spec_json, info, binding_json, ended_at));
  std::string text;
  text.reserve(frame.head.size() + base64_length(keep) + frame.tail.size());
  text += frame.head;
  text += base64_encode(output.substr(output.size() - keep));
  text += frame.tail;
  return text;
}

// The four required keys are checked first, so a missing one is reported by name. The output stays
// base64 and is not decoded here, and the version is read but not compared.
Result<SessionRecord> session_record_parse(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_fast(text));
  QH_TRY_ASSIGN(r, ObjectReader::open(value, "struct SessionRecord"));
  QH_TRY_STATUS(daemon_json::refuse_unknown(value, kRecordFields));
  for (std::string_view key : {"version", "spec", "info", "output"}) {
    if (!r.has(key)) return json_missing_field(key);
  }
  SessionRecord record;
  QH_TRY_ASSIGN(version, r.required<uint32_t>("version"));
  QH_TRY_ASSIGN(spec_value, r.required_value("spec"));
  QH_TRY_ASSIGN(spec, deserialize_session_spec(*spec_value));
  QH_TRY_ASSIGN(info_value, r.required_value("info"));
  QH_TRY_ASSIGN(info, session_info_from_json(*info_value));
  if (const json* binding = r.optional_value("binding")) {
    QH_TRY_ASSIGN(b, deserialize_provider_binding(*binding));
    record.binding = std::move(b);
  }
  QH_TRY_ASSIGN(output, r.required<std::string>("output"));
  QH_TRY_ASSIGN(ended_at, r.optional<uint64_t>("endedAt"));
  record.version = version;
  record.spec = std::move(spec);
  record.info = std::move(info);
  record.output_base64 = std::move(output);
  record.ended_at = ended_at;
  return record;
}

// Without a record directory, nothing is persisted and the call succeeds. The record mutex is held
// over both the snapshot and the file write, so a concurrent removal cannot slip in between, and a
// removed record is never written again. The lock order is the record mutex, then the state mutex.
Status session_write_record(DaemonSession& session) {
  if (!session.record_dir()) return ok_status();
  std::lock_guard record_lock(session.record_mutex());
  if (session.record_deleted().load()) return ok_status();
  RecordSnapshot snap = take_snapshot(session);
  Status written = write_snapshot(*session.record_dir(), snap);
  if (!written.ok()) mark_dirty(session);
  return written;
}

// A record file that is already missing counts as removed. record_deleted is set under the record
// lock, so every later write sees it and returns without writing.
Status session_remove_record(DaemonSession& session) {
  if (!session.record_dir()) return ok_status();
  std::lock_guard record_lock(session.record_mutex());
  const std::filesystem::path target = *session.record_dir() / (session.id() + ".json");
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    return AppError::from_errno(errno, "could not remove daemon session record");
  }
  session.record_deleted().store(true);
  return platform::sync_directory(*session.record_dir());
}

// On failure, the message goes to stderr and is also kept in the session state's recovery_error,
// where it stays after this call returns.
void session_persist_record_or_note(DaemonSession& session) {
  Status written = session_write_record(session);
  if (written.ok()) return;
  std::string text = "Session recovery state could not be saved: " + written.error().to_string();
  std::fputs(("quillhart daemon: " + text + "\n").c_str(), stderr);
  std::lock_guard lock(session.state_mutex());
  session.state().recovery_error = std::move(text);
}

}  // namespace qh
