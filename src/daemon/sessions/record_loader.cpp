#include "daemon/sessions/record_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/fd_io.h"
#include "core/hash.h"
#include "core/files.h"
#include "core/parallel.h"
#include "core/paths.h"
#include "core/random.h"
#include "core/unique_fd.h"
#include "daemon/sessions/session_record.h"

namespace qh {

namespace {

namespace fs = std::filesystem;

constexpr size_t kRestoreChunk = 8192;
// Records read at once at most: each is decoded into its ring and compared
// with what a save would write, mostly work for a processor.
constexpr size_t kRecordLoadThreads = 8;

AppError restore_error(AppError cause) { return std::move(cause).context("could not restore daemon session record"); }

Status prepare_records_dir(const fs::path& dir) {
  struct ::stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return AppError("daemon session records directory is not a regular directory");
  }
  if (Status made = create_private_dirs(dir); !made.ok()) {
    return AppError::from_errno(made.error().os_error(), "could not create daemon session records directory");
  }
  if (::chmod(dir.c_str(), 0700) != 0) return AppError::from_errno(errno);
  return ok_status();
}

// An interrupted save's temporary file: ".<uuid>.tmp".
bool is_interrupted_write(const fs::path& entry) {
  const std::string stem = entry.stem().native();
  return stem.size() > 1 && stem.front() == '.' && uuid_parse(std::string_view(stem).substr(1)).ok();
}

// The bytes of the record a thread read last: one buffer for every record a
// loading thread reads, so that megabytes are not allocated (and touched
// afresh) for each.
thread_local std::string loader_read_buffer;

// Opened without following a final link and without waiting for a writer,
// so that a FIFO in a record's place is refused like any other file that is
// not a regular one instead of holding the start for ever. The view holds
// until the thread reads the next record.
Result<std::string_view> read_bounded_record(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return AppError::from_errno(errno);
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return AppError::from_errno(errno);
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kSessionRecordMaxBytes) {
    return AppError("session record is not a bounded regular file");
  }
  // One byte past the limit tells a file that grew since the size check.
  constexpr size_t limit = kSessionRecordMaxBytes + 1;
  std::string& buffer = loader_read_buffer;
  if (buffer.size() < static_cast<size_t>(st.st_size) + 1) buffer.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (got < limit) {
    if (got == buffer.size()) buffer.resize(limit);  // grown since the size check
    const ssize_t n = read_some(fd.get(), buffer.data() + got, std::min(buffer.size(), limit) - got);
    if (n < 0) return AppError::from_errno(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kSessionRecordMaxBytes) return AppError("session record exceeds its size limit");
  return std::string_view(buffer.data(), got);
}

// A record as read, with its output already decoded into the ring it
// restores. What the output's decoding or range check found is kept for the
// restore, which reports it in its turn, after the binding checks.
struct StoredSession {
  SessionRecord record;
  Status output = ok_status();
  std::optional<OutputRing> ring;
  // The file as read (the reading thread's buffer), until the restored
  // session has been compared with it.
  std::string_view text;
};

// Decodes a record's output straight into the ring it restores: capacity
// `capacity`, starting at info.first_seq, filled in pieces of 8 KiB. Fails
// with the decoder's error, or when the stored range and the output
// disagree.
Result<OutputRing> restore_ring(const SessionInfo& info, std::string_view output_base64, uint64_t capacity) {
  OutputRing ring(capacity, info.first_seq);
  QH_TRY_STATUS(base64_decode_pieces(output_base64, kRestoreChunk,
                                     [&](std::string_view piece) { session_ring_push(ring, piece); }));
  const uint64_t decoded = ring.next_seq() - info.first_seq;
  if (info.next_seq < info.first_seq || info.next_seq - info.first_seq != decoded) {
    return AppError("stored replay range is invalid");
  }
  return ring;
}

Result<StoredSession> read_record(const fs::path& path, uint64_t capacity) {
  QH_TRY_ASSIGN(bytes, read_bounded_record(path));
  // The output is decoded into its ring while the parser still holds it.
  std::optional<Result<OutputRing>> ring;
  QH_TRY_ASSIGN(record, session_record_parse(bytes, [&](const SessionRecord& read, std::string_view output) {
                  ring = restore_ring(read.info, output, capacity);
                }));
  if (record.version != kSessionRecordVersion) return AppError("unsupported session record version");
  auto id = uuid_parse(record.info.id);
  if (!id.ok()) return std::move(id).error().context("invalid stored session id");
  if (path.stem().native() != *id) return AppError("session record id does not match its filename");
  // The file is named by the canonical form; keep that form so the rewrite at start lands on the same file.
  record.info.id = *id;
  const bool cwd_absolute = !record.spec.cwd.native().empty() && record.spec.cwd.native().front() == '/';
  if (record.spec.target != record.info.target || !cwd_absolute ||
      !paths_equal_by_components(record.spec.cwd, record.info.cwd)) {
    return AppError("stored session target or directory does not match its identity");
  }
  StoredSession stored{std::move(record), ok_status(), std::nullopt, bytes};
  if (ring->ok()) {
    stored.ring = std::move(*ring).value();
  } else {
    stored.output = std::move(*ring).error();
  }
  return stored;
}

Status check_identity(const SessionRecord& record, const std::optional<ProviderSessionBindingSnapshot>& binding) {
  const auto named = clone_native_task_session(binding);
  const auto& stored = record.info.native_session;
  const bool agree = (!named && !stored) ||
                     (named && stored && named->agent == stored->agent && named->id == stored->id &&
                      paths_equal_by_components(named->cwd, stored->cwd) &&
                      paths_equal_by_components(named->native_path, stored->native_path));
  if (!agree) return AppError("stored native session identity does not match its binding");
  if (binding && (record.spec.target.agent != binding->agent || !paths_same_resolved(record.spec.cwd, binding->cwd))) {
    return AppError("stored provider does not match its session");
  }
  return ok_status();
}

std::chrono::steady_clock::time_point monotonic_end(uint64_t ended_at) {
  const auto now = std::chrono::steady_clock::now();
  const uint64_t now_secs = unix_seconds_now();
  if (ended_at >= now_secs) return now;
  const auto elapsed = std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(now_secs - ended_at, INT64_MAX / 1'000'000'000)));
  if (elapsed > now.time_since_epoch()) return now;
  return now - elapsed;
}

void install_restored_state(DaemonSession& session, SessionRecord& record, OutputRing ring) {
  std::lock_guard lock(session.state_mutex());
  SessionStateBlock& s = session.state();
  const SessionInfo& info = record.info;
  s.ring = std::move(ring);
  s.pid = info.pid;
  session.restore_created_at(info.created_at);
  s.last_limit = info.last_limit;
  s.recovery_error = info.recovery_error;
  s.state = info.state.is_live() ? SessionState::interrupted(std::string(kRecoveryT1)) : info.state;
  s.ended_at = record.ended_at.value_or(unix_seconds_now());
  s.ended_mono = monotonic_end(*s.ended_at);
  if (s.state.kind == SessionState::Kind::Interrupted && !info.pid) s.recovery_error = std::string(kRecoveryT2);
  if (s.binding && !std::holds_alternative<ExactOrigin>(s.binding->origin)) {
    s.binding->origin = UntrackedOrigin{std::string(kRecoveryT3)};
    s.recovery_error = std::string(kRecoveryT3);
  }
}

// Builds the session a checked record describes, in its restored state. Its
// record is not saved here; when the file already holds exactly what a save
// would write, the session takes note, so that the save writes nothing.
Result<std::shared_ptr<DaemonSession>> restore_session(StoredSession& stored, const fs::path& dir,
                                                      uint64_t capacity) {
  SessionRecord& record = stored.record;
  std::optional<ProviderSessionBindingSnapshot> binding;
  if (record.binding) {
    QH_TRY_ASSIGN(validated, validate_provider_binding(*record.binding));
    binding = std::move(validated);
  }
  QH_TRY_STATUS(check_identity(record, binding));
  QH_TRY_STATUS(stored.output);
  auto session = session_build(record.info.id, record.spec, capacity, std::move(binding), dir);
  install_restored_state(*session, record, std::move(*stored.ring));
  stored.ring.reset();
  (void)session_adopt_record_file(*session, stored.text);
  return session;
}

// A file of the records directory that the load deals with, in the order of
// the listing.
struct RecordEntry {
  fs::path path;
  bool interrupted_write = false;  // else a record
};

Result<std::vector<RecordEntry>> list_record_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return AppError::from_errno(ec.value(), "could not read daemon session records");
  std::vector<RecordEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    const std::string ext = path.filename().extension().native();
    if (ext == ".tmp") {
      if (is_interrupted_write(path.filename())) entries.push_back({path, true});
    } else if (ext == ".json") {
      entries.push_back({path, false});
    }
  }
  if (ec) return AppError::from_errno(ec.value());
  return entries;
}

// One record's way through the load: read and checked, then restored.
struct LoadedRecord {
  const fs::path* path = nullptr;
  std::optional<Result<StoredSession>> read;
  std::optional<Result<std::shared_ptr<DaemonSession>>> restored;
};

// Reads and restores every record at once, several at a time (each is
// megabytes of JSON and base64 to decode); nothing is written.
void read_and_restore(std::vector<LoadedRecord>& loaded, const fs::path& dir, uint64_t capacity) {
  for_each_in_parallel(loaded.size(), parallel_threads(kRecordLoadThreads), [&](size_t i) {
    LoadedRecord& one = loaded[i];
    one.read = read_record(*one.path, capacity);
    if (!one.read->ok()) return;
    StoredSession& stored = one.read->value();
    one.restored = restore_session(stored, dir, capacity);
    stored.text = {};
  });
  // The calling thread lives on as the daemon's: its buffer goes.
  loader_read_buffer = std::string();
}

}  // namespace

// The records are read in the listing's order and the first fault in that
// order is the one told, as if they were read one after another: every read
// fault before any restore fault, and no record saved unless every record
// read. The work itself runs several records at a time, and the saves that
// follow share one flush of the directory.
Result<std::shared_ptr<SessionRegistry>> daemon_load_session_records(const fs::path& daemon_dir,
                                                                     std::shared_ptr<SessionLauncher> launcher,
                                                                     uint64_t ring_capacity,
                                                                     std::chrono::nanoseconds duration) {
  const fs::path dir = daemon_dir / "sessions";
  QH_TRY_STATUS(prepare_records_dir(dir));
  const uint64_t capacity = std::min(ring_capacity, kOutputRingCapacity);
  auto registry = std::make_shared<SessionRegistry>(dir, std::move(launcher), capacity, duration);
  QH_TRY_ASSIGN(entries, list_record_entries(dir));

  // One record past the limit is read, as a load one by one would before
  // counting it.
  std::vector<LoadedRecord> loaded;
  for (const RecordEntry& entry : entries) {
    if (entry.interrupted_write || loaded.size() > kDaemonSessionLimit) continue;
    loaded.push_back(LoadedRecord{&entry.path, std::nullopt, std::nullopt});
  }
  read_and_restore(loaded, dir, capacity);

  size_t read = 0;
  for (const RecordEntry& entry : entries) {
    if (entry.interrupted_write) {
      // A temporary file already gone is as clean as one removed here.
      if (::unlink(entry.path.c_str()) != 0 && errno != ENOENT) {
        return AppError::from_errno(errno, "could not clean an interrupted session record write");
      }
      continue;
    }
    if (!loaded[read].read->ok()) {
      return loaded[read].read->error().context("could not read daemon session record " + entry.path.native());
    }
    if (++read > kDaemonSessionLimit) return AppError("daemon session record count exceeds its limit");
  }

  // The sessions before the first that cannot be restored are saved, as a
  // load one by one would have saved them before reaching it.
  std::vector<std::shared_ptr<DaemonSession>> sessions;
  const LoadedRecord* unrestorable = nullptr;
  for (LoadedRecord& one : loaded) {
    if (!one.restored->ok()) {
      unrestorable = &one;
      break;
    }
    sessions.push_back(one.restored->value());
  }
  const std::vector<Status> saved = sessions_write_records(sessions);
  for (const Status& status : saved) {
    if (!status.ok()) return restore_error(status.error());
  }
  if (unrestorable) return restore_error(unrestorable->restored->error());
  for (auto& session : sessions) {
    if (registry->insert(std::move(session))) return AppError("duplicate daemon session record");
  }
  return registry;
}

}  // namespace qh
