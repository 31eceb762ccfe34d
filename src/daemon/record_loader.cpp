/*
 * Loads the daemon's saved session records at start and turns them into a new session registry.
 * The records directory is prepared owner-only, then every `<id>.json` in it is read (leftover
 * `.<uuid>.tmp` files are removed). Each record is read with a size bound, its output is decoded
 * straight into an output ring while it is parsed, and its id, filename, target and directory are
 * checked against each other. An output fault is held back until restore_session has checked the
 * binding. Restoring builds the session, installs the stored state under its mutex and rewrites
 * the record. Any bad record, failed restore or duplicate stops the whole load with an error.
 */
#include "daemon/record_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/fd_io.h"
#include "core/hash.h"
#include "core/paths.h"
#include "core/random.h"
#include "core/unique_fd.h"
#include "daemon/session_record.h"

namespace qh {

namespace {

namespace fs = std::filesystem;

// Piece size handed to base64_decode_pieces when a record's output is decoded into its ring.
constexpr size_t kRestoreChunk = 8192;

AppError restore_error(AppError cause) { return std::move(cause).context("could not restore daemon session record"); }

Status prepare_records_dir(const fs::path& dir) {
  struct ::stat st {};
  // lstat does not follow links, so a symlink or a file at this path is refused even if it leads
  // to a directory. A path that does not exist yet fails lstat and falls through to creation.
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return AppError("daemon session records directory is not a regular directory");
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return AppError::from_errno(ec.value(), "could not create daemon session records directory");
  // chmod also runs when the directory already existed, so every start leaves it at mode 0700.
  if (::chmod(dir.c_str(), 0700) != 0) return AppError::from_errno(errno);
  return ok_status();
}

// An interrupted save's temporary file: ".<uuid>.tmp".
bool is_interrupted_write(const fs::path& entry) {
  const std::string stem = entry.stem().native();
  // For ".<uuid>.tmp" the stem is ".<uuid>", and the uuid is parsed after the leading dot. Any
  // other .tmp name, such as "notes.tmp", fails this check and is left on disk.
  return stem.size() > 1 && stem.front() == '.' && uuid_parse(std::string_view(stem).substr(1)).ok();
}

Result<std::string> read_bounded_record(const fs::path& path) {
  // O_NOFOLLOW makes the open fail on a symlink at the record's path. The type and size are then
  // judged on the opened descriptor, not on the name.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return AppError::from_errno(errno);
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return AppError::from_errno(errno);
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kSessionRecordMaxBytes) {
    return AppError("session record is not a bounded regular file");
  }
  // Asks for up to one byte past the limit, so a file that grew after fstat is reported as too
  // long below rather than silently cut short.
  QH_TRY_ASSIGN(bytes, read_up_to(fd.get(), kSessionRecordMaxBytes + 1, static_cast<size_t>(st.st_size)));
  if (bytes.size() > kSessionRecordMaxBytes) return AppError("session record exceeds its size limit");
  return bytes;
}

// A record as read, with its output already decoded into the ring it
// restores. What the output's decoding or range check found is kept for the
// restore, which reports it in its turn, after the binding checks.
struct StoredSession {
  SessionRecord record;
  Status output = ok_status();
  // Holds a value exactly when output is ok; restore_session relies on this when it dereferences
  // it.
  std::optional<OutputRing> ring;
};

// Decodes a record's output straight into the ring it restores: capacity
// `capacity`, starting at info.first_seq, filled in pieces of 8 KiB. Fails
// with the decoder's error, or when the stored range and the output
// disagree.
Result<OutputRing> restore_ring(const SessionInfo& info, std::string_view output_base64, uint64_t capacity) {
  OutputRing ring(capacity, info.first_seq);
  QH_TRY_STATUS(base64_decode_pieces(output_base64, kRestoreChunk,
                                     [&](std::string_view piece) { session_ring_push(ring, piece); }));
  // Counts the bytes the ring took in. Example: first_seq 1000 and 500 decoded bytes leave
  // next_seq at 1500, so decoded is 500 and the stored next_seq must be 1500; a stored 1400 is
  // rejected.
  const uint64_t decoded = ring.next_seq() - info.first_seq;
  // The first test keeps the unsigned subtraction from wrapping when the stored range runs
  // backwards.
  if (info.next_seq < info.first_seq || info.next_seq - info.first_seq != decoded) {
    return AppError("stored replay range is invalid");
  }
  return ring;
}

Result<StoredSession> read_record(const fs::path& path, uint64_t capacity) {
  QH_TRY_ASSIGN(bytes, read_bounded_record(path));
  // The output is decoded into its ring while the parser still holds it.
  std::optional<Result<OutputRing>> ring;
  // The callback gets the parsed record and its raw output text before the parser returns.
  // restore_ring runs there, and its outcome, either a ring or an error, is kept in `ring`.
  QH_TRY_ASSIGN(record, session_record_parse(bytes, [&](const SessionRecord& read, std::string_view output) {
                  ring = restore_ring(read.info, output, capacity);
                }));
  if (record.version != kSessionRecordVersion) return AppError("unsupported session record version");
  auto id = uuid_parse(record.info.id);
  if (!id.ok()) return std::move(id).error().context("invalid stored session id");
  // The stem of "<id>.json" is "<id>". Comparing it with the parsed id means only a file named by
  // the id's canonical form loads.
  if (path.stem().native() != *id) return AppError("session record id does not match its filename");
  // The file is named by the canonical form; keep that form so the rewrite at start lands on the same file.
  record.info.id = *id;
  // The spec's directory must be absolute and name the same components as the identity's
  // directory, and the two targets must be equal.
  const bool cwd_absolute = !record.spec.cwd.native().empty() && record.spec.cwd.native().front() == '/';
  if (record.spec.target != record.info.target || !cwd_absolute ||
      !paths_equal_by_components(record.spec.cwd, record.info.cwd)) {
    return AppError("stored session target or directory does not match its identity");
  }
  StoredSession stored{std::move(record), ok_status(), std::nullopt};
  // An output error does not fail the read. It is kept in stored.output and raised by
  // restore_session only after the binding and identity checks.
  if (ring->ok()) {
    stored.ring = std::move(*ring).value();
  } else {
    stored.output = std::move(*ring).error();
  }
  return stored;
}

Result<std::vector<StoredSession>> read_records(const fs::path& dir, uint64_t capacity) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return AppError::from_errno(ec.value(), "could not read daemon session records");
  std::vector<StoredSession> records;
  // Room for one record past the limit, which stops the load: the records
  // (and their rings) are never copied by a regrowth.
  records.reserve(kDaemonSessionLimit + 1);
  // An increment error lands in ec and ends the walk; it is reported after the loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    const std::string ext = path.filename().extension().native();
    if (ext == ".tmp") {
      // A temporary file already gone is as clean as one removed here.
      if (is_interrupted_write(path.filename()) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return AppError::from_errno(errno, "could not clean an interrupted session record write");
      }
      continue;
    }
    // Entries with other extensions are skipped. A .json entry that is not a regular file fails in
    // read_bounded_record.
    if (ext != ".json") continue;
    auto record = read_record(path, capacity);
    if (!record.ok()) {
      // A single unreadable record stops the whole load, and the error names the file's path.
      return std::move(record).error().context("could not read daemon session record " + path.native());
    }
    records.push_back(std::move(record).value());
    // The reserve leaves room for the entry that goes past kDaemonSessionLimit, so it is stored
    // without regrowth before the load fails.
    if (records.size() > kDaemonSessionLimit) return AppError("daemon session record count exceeds its limit");
  }
  if (ec) return AppError::from_errno(ec.value());
  return records;
}

// Both sides must lack a native session, or both must have one with the same agent and id and
// component-equal directory and native path. A present binding must also name the spec's agent and
// resolve to the same directory as the spec's cwd.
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

// Maps a stored wall-clock end, in unix seconds, onto the steady clock by subtracting the elapsed
// wall time from now. Example: ended_at 940 with a wall clock of 1000 gives now minus 60 s. An end
// at or after now gives now. The elapsed time is capped at INT64_MAX / 1e9 seconds so it fits in
// signed 64-bit nanoseconds. An elapsed time longer than the steady clock's own age also gives
// now, so the result never falls before the clock's epoch.
std::chrono::steady_clock::time_point monotonic_end(uint64_t ended_at) {
  const auto now = std::chrono::steady_clock::now();
  const uint64_t now_secs = unix_seconds_now();
  if (ended_at >= now_secs) return now;
  const auto elapsed = std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(now_secs - ended_at, INT64_MAX / 1'000'000'000)));
  if (elapsed > now.time_since_epoch()) return now;
  return now - elapsed;
}

void install_restored_state(DaemonSession& session, SessionRecord& record, OutputRing ring) {
  // Every field is written while the session's state mutex is held, so anything else taking that
  // mutex sees the restore as one step.
  std::lock_guard lock(session.state_mutex());
  SessionStateBlock& s = session.state();
  const SessionInfo& info = record.info;
  s.ring = std::move(ring);
  s.pid = info.pid;
  session.restore_created_at(info.created_at);
  s.last_limit = info.last_limit;
  s.recovery_error = info.recovery_error;
  // A state that reports is_live() becomes interrupted with the kRecoveryT1 text; other states are
  // kept as stored.
  s.state = info.state.is_live() ? SessionState::interrupted(std::string(kRecoveryT1)) : info.state;
  // A record without ended_at takes the load time as its end.
  s.ended_at = record.ended_at.value_or(unix_seconds_now());
  s.ended_mono = monotonic_end(*s.ended_at);
  // An interrupted session without a stored pid gets kRecoveryT2, which replaces the stored
  // recovery error.
  if (s.state.kind == SessionState::Kind::Interrupted && !info.pid) s.recovery_error = std::string(kRecoveryT2);
  // A binding origin other than ExactOrigin is downgraded to untracked, and kRecoveryT3 overrides
  // any recovery error set above.
  if (s.binding && !std::holds_alternative<ExactOrigin>(s.binding->origin)) {
    s.binding->origin = UntrackedOrigin{std::string(kRecoveryT3)};
    s.recovery_error = std::string(kRecoveryT3);
  }
}

// The order is: validate the binding, check identity, raise any output error, build the session,
// install its state, then rewrite the record. A failure at any step leaves the record file
// untouched.
Result<std::shared_ptr<DaemonSession>> restore_session(StoredSession& stored, const fs::path& dir,
                                                      uint64_t capacity) {
  SessionRecord& record = stored.record;
  std::optional<ProviderSessionBindingSnapshot> binding;
  if (record.binding) {
    QH_TRY_ASSIGN(validated, validate_provider_binding(*record.binding));
    binding = std::move(validated);
  }
  QH_TRY_STATUS(check_identity(record, binding));
  // Passing this check means stored.ring holds the decoded ring, which is moved into the session
  // below.
  QH_TRY_STATUS(stored.output);
  auto session = session_build(record.info.id, record.spec, capacity, std::move(binding), dir);
  install_restored_state(*session, record, std::move(*stored.ring));
  stored.ring.reset();
  // The record is rewritten from the restored session, so the interrupted states and recovery
  // errors set above are saved under the canonical file name.
  QH_TRY_STATUS(session_write_record(*session));
  return session;
}

}  // namespace

Result<std::shared_ptr<SessionRegistry>> daemon_load_session_records(const fs::path& daemon_dir,
                                                                     std::shared_ptr<SessionLauncher> launcher,
                                                                     uint64_t ring_capacity,
                                                                     std::chrono::nanoseconds duration) {
  const fs::path dir = daemon_dir / "sessions";
  QH_TRY_STATUS(prepare_records_dir(dir));
  // The capped capacity sizes the registry, every decoded ring and every restored session alike.
  const uint64_t capacity = std::min(ring_capacity, kOutputRingCapacity);
  auto registry = std::make_shared<SessionRegistry>(dir, std::move(launcher), capacity, duration);
  // All records are read and checked before any is restored, so a bad file fails the load before
  // any session is built or rewritten.
  QH_TRY_ASSIGN(records, read_records(dir, capacity));
  for (StoredSession& stored : records) {
    auto session = restore_session(stored, dir, capacity);
    if (!session.ok()) return restore_error(std::move(session).error());
    // A true result from insert is treated as a second session with the same id, and the load
    // fails.
    if (registry->insert(std::move(session).value())) return AppError("duplicate daemon session record");
  }
  return registry;
}

}  // namespace qh
