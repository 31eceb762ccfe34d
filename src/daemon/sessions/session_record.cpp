#include "daemon/sessions/session_record.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/hash.h"
#include "core/parallel.h"
#include "core/random.h"
#include "core/text.h"
#include "daemon/protocol/json_fields.h"
#include "daemon/sessions/daemon_session.h"
#include "json/fast_reader.h"
#include "json/writer.h"
#include "platform/platform.h"

namespace qh {

namespace {

using nlohmann::json;

// Saves of many records at once mostly wait for the disk: more of them than
// there are processors keep it busy.
constexpr size_t kRecordSaveThreads = 16;

constexpr std::array<std::string_view, 6> kRecordFields = {"version", "spec", "info", "binding", "output", "endedAt"};

size_t base64_length(size_t bytes) { return 4 * ((bytes + 2) / 3); }

template <typename F>
Result<std::string> write_value(F&& write) {
  JsonWriter out;
  write(out);
  return std::move(out).finish();
}

// A record's text but its output: everything before the output's base64
// text and everything after it, and how many of the newest output bytes the
// text between them encodes.
struct RecordLayout {
  std::string head;
  std::string tail;
  size_t kept_bytes = 0;
};

// A record's text in three parts: the layout's head, the output's base64
// text (a view into the caller's), and the layout's tail.
struct RecordParts {
  std::string head;
  std::string_view output;
  std::string tail;
  size_t size() const { return head.size() + output.size() + tail.size(); }
};

Result<std::string> record_head(const std::string& spec_json, const SessionInfo& info,
                                const std::string& binding_json) {
  QH_TRY_ASSIGN(info_json, write_value([&](JsonWriter& out) { session_info_write_json(out, info); }));
  return "{\"version\":1,\"spec\":" + spec_json + ",\"info\":" + info_json + ",\"binding\":" + binding_json +
         ",\"output\":\"";
}

// The largest count of bytes, at most `limit`, that the base64 text of the
// newest bytes can be cut to: whole groups of three are dropped from the
// oldest end (so the text left is a tail of the whole text), or everything.
size_t keepable(size_t total, size_t limit) {
  if (limit >= total) return total;
  const size_t partial = total % 3;
  if (limit < partial || (partial == 0 && limit < 3)) return 0;
  return partial + (limit - partial) / 3 * 3;
}

// Lays the record out around the base64 text of `output_bytes` bytes held
// up to info.next_seq. Leaves the oldest output out when the record would
// pass its limit otherwise.
Result<RecordLayout> record_layout(const SessionSpec& spec, SessionInfo& info,
                                   const std::optional<ProviderSessionBindingSnapshot>& binding, size_t output_bytes,
                                   std::optional<uint64_t> ended_at) {
  QH_TRY_ASSIGN(spec_json, write_value([&](JsonWriter& out) { session_spec_write_json(out, spec); }));
  QH_TRY_ASSIGN(binding_json, write_value([&](JsonWriter& out) {
                  if (binding) {
                    binding_write_json(out, *binding);
                  } else {
                    out.null();
                  }
                }));
  RecordLayout layout;
  layout.tail = "\",\"endedAt\":" + (ended_at ? std::to_string(*ended_at) : std::string("null")) + "}";
  size_t keep = output_bytes;
  // The head grows with the digits of info.first_seq, so a cut may need
  // another round; a few always suffice.
  for (int round = 0; round < 8; ++round) {
    info.first_seq = info.next_seq - keep;
    QH_TRY_ASSIGN(head, record_head(spec_json, info, binding_json));
    layout.head = std::move(head);
    const size_t fixed = layout.head.size() + layout.tail.size();
    if (fixed + base64_length(keep) <= kSessionRecordMaxBytes) {
      layout.kept_bytes = keep;
      return layout;
    }
    if (keep == 0) break;
    const size_t room = fixed >= kSessionRecordMaxBytes ? 0 : kSessionRecordMaxBytes - fixed;
    keep = keepable(output_bytes, std::min(keep - 1, room / 4 * 3));
  }
  return AppError("session record exceeds its size limit");
}

// The layout filled with `output_base64`, the text of all `output_bytes`
// bytes: the newest kept bytes are a tail of that text.
RecordParts record_parts(RecordLayout layout, std::string_view output_base64, size_t output_bytes) {
  const size_t keep = layout.kept_bytes;
  std::string_view output = keep == 0 ? std::string_view() : output_base64.substr(4 * ((output_bytes - keep) / 3));
  return RecordParts{std::move(layout.head), output, std::move(layout.tail)};
}

// The text of a record around its output: what tells two saves of one
// session apart, since the output bytes of a range of sequence numbers never
// change. The separator cannot occur in JSON text.
std::string record_frame(const RecordLayout& layout) { return layout.head + '\0' + layout.tail; }

// Installs the record whole: a private ".<uuid>.tmp" file (the name the
// loader clears after an interrupted save) flushed to stable storage, renamed
// over the target, and, with `flush_directory`, the directory flushed.
Status write_temp_and_publish(const std::filesystem::path& target, const RecordParts& parts, bool flush_directory) {
  AtomicWriteOptions options = AtomicWriteOptions::bare();
  options.durable = true;
  options.flush_directory = flush_directory;
  options.create_parents = false;
  options.hidden_temporary = true;
  QH_TRY_ASSIGN(file, AtomicFile::open(target, std::move(options)));
  QH_TRY_STATUS(file.write(parts.head));
  QH_TRY_STATUS(file.write(parts.output));
  QH_TRY_STATUS(file.write(parts.tail));
  return file.commit();
}

// With the record lock held: after a failed save the file's text is no longer
// known, and a later sweep tries again.
void forget_saved_state(DaemonSession& session) {
  session.record_frame_on_disk().clear();
  std::lock_guard lock(session.state_mutex());
  session.state().dirty = true;
}

struct RecordSnapshot {
  SessionSpec spec;
  SessionInfo info;
  std::optional<ProviderSessionBindingSnapshot> binding;
  std::string output_base64;
  size_t output_bytes = 0;
  std::optional<uint64_t> ended_at;
};

// What a save would write now; the output's text only `with_output`.
// `starts_save` notes the time as the last save's and clears the
// unsaved-changes mark.
RecordSnapshot take_snapshot(DaemonSession& session, bool with_output, bool starts_save) {
  std::lock_guard lock(session.state_mutex());
  SessionStateBlock& s = session.state();
  RecordSnapshot snap;
  snap.output_bytes = static_cast<size_t>(s.ring.held());
  // Encoded straight from the ring's chunks: one pass, no joined copy.
  if (with_output) snap.output_base64 = ring_contents_base64(s.ring);
  if (starts_save) {
    s.saved_at = session.monotonic_now();
    s.dirty = false;
  }
  snap.spec = session.spec();
  snap.info = session_build_info(session);
  snap.binding = s.binding;
  snap.ended_at = s.ended_at;
  return snap;
}

// The record's file name: the id's canonical form, the only name the loader
// accepts.
Result<std::filesystem::path> record_target(const std::filesystem::path& dir, const SessionInfo& info) {
  auto id = uuid_parse(info.id);
  if (!id.ok()) return std::move(id).error().context("invalid session record id");
  return dir / (*id + ".json");
}

// The snapshot's layout, checked for an id that names a file.
Result<RecordLayout> snapshot_layout(RecordSnapshot& snap) {
  if (auto id = uuid_parse(snap.info.id); !id.ok()) return std::move(id).error().context("invalid session record id");
  return record_layout(snap.spec, snap.info, snap.binding, snap.output_bytes, snap.ended_at);
}

// With the record lock held: writes the session's record unless its file is
// known to hold the same text already, which is seen before any output is
// encoded. `wrote` tells whether a file was installed.
Status write_current_record(DaemonSession& session, bool flush_directory, bool& wrote) {
  if (!session.record_frame_on_disk().empty()) {
    RecordSnapshot outline = take_snapshot(session, false, true);
    QH_TRY_ASSIGN(layout, snapshot_layout(outline));
    if (record_frame(layout) == session.record_frame_on_disk()) return ok_status();
  }
  RecordSnapshot snap = take_snapshot(session, true, true);
  QH_TRY_ASSIGN(layout, snapshot_layout(snap));
  QH_TRY_ASSIGN(target, record_target(*session.record_dir(), snap.info));
  std::string frame = record_frame(layout);
  const RecordParts parts = record_parts(std::move(layout), snap.output_base64, snap.output_bytes);
  QH_TRY_STATUS(write_temp_and_publish(target, parts, flush_directory).context("could not persist daemon session record"));
  session.record_frame_on_disk() = std::move(frame);
  wrote = true;
  return ok_status();
}

// session_write_record, with the directory flush left to the caller when
// `flush_directory` is false.
Status save_record(DaemonSession& session, bool flush_directory, bool& wrote) {
  wrote = false;
  if (!session.record_dir()) return ok_status();
  std::lock_guard record_lock(session.record_mutex());
  if (session.record_deleted().load()) return ok_status();
  Status written = write_current_record(session, flush_directory, wrote);
  if (!written.ok()) forget_saved_state(session);
  return written;
}

void note_unsaved(DaemonSession& session, const AppError& error) {
  std::string text = "Session recovery state could not be saved: " + error.to_string();
  std::fputs((error_line("quillhart daemon", text) + "\n").c_str(), stderr);
  std::lock_guard lock(session.state_mutex());
  session.state().recovery_error = std::move(text);
}

}  // namespace

Result<std::string> session_record_serialize(const SessionSpec& spec, SessionInfo& info,
                                             const std::optional<ProviderSessionBindingSnapshot>& binding,
                                             std::string_view output, std::optional<uint64_t> ended_at) {
  const std::string output_base64 = base64_encode(output);
  QH_TRY_ASSIGN(layout, record_layout(spec, info, binding, output.size(), ended_at));
  const RecordParts parts = record_parts(std::move(layout), output_base64, output.size());
  std::string text;
  text.reserve(parts.size());
  text += parts.head;
  text += parts.output;
  text += parts.tail;
  return text;
}

Result<SessionRecord> session_record_parse(std::string_view text) {
  std::string output;
  QH_TRY_ASSIGN(record, session_record_parse(text, [&](const SessionRecord&, std::string_view b64) { output = b64; }));
  record.output_base64 = std::move(output);
  return record;
}

Result<SessionRecord> session_record_parse(
    std::string_view text, const std::function<void(const SessionRecord&, std::string_view)>& take_output) {
  // The output is most of a record's bytes: it is read without a copy.
  QH_TRY_ASSIGN(parsed, json_parse_fast_lifting(text, "output"));
  const json& value = parsed.value;
  QH_TRY_ASSIGN(r, ObjectReader::open(value, "struct SessionRecord"));
  QH_TRY_STATUS(daemon_json::refuse_unknown(value, kRecordFields));
  for (std::string_view key : {"version", "spec", "info", "output"}) {
    if (!r.has(key) && !(key == "output" && parsed.lifted)) return json_missing_field(key);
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
  std::string_view output;
  if (parsed.lifted) {
    output = *parsed.lifted;
  } else {
    QH_TRY_ASSIGN(output_value, r.required_value("output"));
    if (!output_value->is_string()) return r.required<std::string>("output").error();  // its type error
    output = output_value->get_ref<const std::string&>();
  }
  QH_TRY_ASSIGN(ended_at, r.optional<uint64_t>("endedAt"));
  record.version = version;
  record.spec = std::move(spec);
  record.info = std::move(info);
  record.ended_at = ended_at;
  take_output(record, output);
  return record;
}

Status session_write_record(DaemonSession& session) {
  bool wrote = false;
  return save_record(session, true, wrote);
}

std::vector<Status> sessions_write_records(const std::vector<std::shared_ptr<DaemonSession>>& sessions) {
  std::vector<Status> results(sessions.size(), ok_status());
  std::vector<char> wrote(sessions.size(), 0);
  for_each_in_parallel(sessions.size(), kRecordSaveThreads, [&](size_t i) {
    bool w = false;
    results[i] = save_record(*sessions[i], false, w);
    wrote[i] = w;
  });
  // One flush for each directory written into; all of a daemon's sessions
  // share one.
  std::map<std::filesystem::path, Status> flushed;
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (!wrote[i]) continue;
    DaemonSession& session = *sessions[i];
    const std::filesystem::path& dir = *session.record_dir();
    auto at = flushed.find(dir);
    if (at == flushed.end()) at = flushed.emplace(dir, platform::sync_directory(dir)).first;
    if (at->second.ok()) continue;
    results[i] = AppError(at->second.error()).context("could not persist daemon session record");
    std::lock_guard record_lock(session.record_mutex());
    forget_saved_state(session);
  }
  return results;
}

bool session_adopt_record_file(DaemonSession& session, std::string_view file_text) {
  if (!session.record_dir()) return false;
  std::lock_guard record_lock(session.record_mutex());
  RecordSnapshot snap = take_snapshot(session, false, false);
  auto layout = snapshot_layout(snap);
  if (!layout.ok() || layout->kept_bytes != snap.output_bytes) return false;
  const size_t output_size = base64_length(snap.output_bytes);
  if (file_text.size() != layout->head.size() + output_size + layout->tail.size() ||
      !file_text.starts_with(layout->head) || !file_text.ends_with(layout->tail)) {
    return false;
  }
  // Between the two stands the output's JSON string, which the session's
  // ring was decoded from. Without a quote or an escape in it, the text is
  // the string itself, and strict base64 text (padding required, no stray
  // bits) is the one encoding of the bytes it decodes to: what a save would
  // write.
  const std::string_view output = file_text.substr(layout->head.size(), output_size);
  if (output.find_first_of("\"\\") != std::string_view::npos) return false;
  session.record_frame_on_disk() = record_frame(*layout);
  return true;
}

Status session_remove_record(DaemonSession& session) {
  if (!session.record_dir()) {
    session.record_deleted().store(true);
    return ok_status();
  }
  std::lock_guard record_lock(session.record_mutex());
  QH_TRY_ASSIGN(id, uuid_parse(session.id()));
  const std::filesystem::path target = *session.record_dir() / (id + ".json");
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    return AppError::from_errno(errno, "could not remove daemon session record");
  }
  QH_TRY_STATUS(platform::sync_directory(*session.record_dir()));
  session.record_deleted().store(true);
  return ok_status();
}

void session_persist_record_or_note(DaemonSession& session) {
  Status written = session_write_record(session);
  if (!written.ok()) note_unsaved(session, written.error());
}

void sessions_persist_records_or_note(const std::vector<std::shared_ptr<DaemonSession>>& sessions) {
  const std::vector<Status> results = sessions_write_records(sessions);
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (!results[i].ok()) note_unsaved(*sessions[i], results[i].error());
  }
}

}  // namespace qh
