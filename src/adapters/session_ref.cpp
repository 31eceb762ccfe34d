/*
 * Builds, compares and serialises SessionRef values. The time helpers turn milliseconds, seconds,
 * nanoseconds, clock instants and file times into a SessionTime, and each clamps a negative input
 * to the epoch. write_session_ref feeds an existing JsonWriter, and session_ref_to_json wraps it
 * in a compact writer. read_session_ref checks an already parsed value, and session_ref_from_json
 * parses text first. As a result, both directions share one field layout.
 */
#include "adapters/session_ref.h"

#include <chrono>
#include <limits>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "json/strict_reader.h"
#include "json/writer.h"

namespace qh {

namespace {

constexpr int64_t kNanosPerSec = 1'000'000'000;

// A path goes out as its native byte string, which must be valid UTF-8 before it can be placed in
// JSON.
Result<std::string> path_text(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (!is_valid_utf8(s)) return AppError("path contains invalid UTF-8 characters");
  return s;
}

}  // namespace

SessionTime session_time_epoch() { return SessionTime{}; }

SessionTime session_time_from_unix_ms(int64_t ms) {
  if (ms < 0) return SessionTime{};
  // Example: 1500 ms gives secs 1 and nanos 500'000'000. Negative input returns early, so the
  // remainder is never negative and at most 999'000'000 fits in uint32_t.
  return SessionTime{ms / 1000, static_cast<uint32_t>((ms % 1000) * 1'000'000)};
}

SessionTime session_time_from_unix_secs(int64_t secs) {
  if (secs < 0) return SessionTime{};
  return SessionTime{secs, 0};
}

SessionTime session_time_from_unix_nanos(int64_t nanos) {
  if (nanos < 0) return SessionTime{};
  // Example: 1'700'000'000'123'456'789 ns gives secs 1'700'000'000 and nanos 123'456'789.
  return SessionTime{nanos / kNanosPerSec, static_cast<uint32_t>(nanos % kNanosPerSec)};
}

SessionTime session_time_from_instant(const UnixInstant& t) {
  if (t.secs < 0) return SessionTime{};
  return SessionTime{t.secs, t.nanos};
}

SessionTime session_time_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A wall clock set before the epoch gives a negative count, which session_time_from_unix_nanos
  // clamps to the epoch.
  return session_time_from_unix_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

SessionTime session_time_from_file_time(std::filesystem::file_time_type t) {
  // to_sys moves the file time onto system_clock, so it counts from the same Unix epoch as the
  // other constructors.
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  return session_time_from_unix_nanos(nanos);
}

SessionRef session_ref_from_parts(std::string id, const std::filesystem::path& workspace,
                                  std::filesystem::path native_path, SessionTime time) {
  SessionRef ref;
  ref.id = std::move(id);
  ref.cwd = workspace;
  ref.updated_at = time;
  ref.native_path = std::move(native_path);
  return ref;
}

const SessionRef& newer_session_ref(const SessionRef& a, const SessionRef& b) {
  // >= makes b win ties, so between equal times the later argument is returned.
  return b.updated_at >= a.updated_at ? b : a;
}

std::optional<SessionRef> newest_session_ref(const std::vector<SessionRef>& refs) {
  if (refs.empty()) return std::nullopt;
  const SessionRef* best = &refs.front();
  // The current best goes in as a and each next entry as b, so among equal times the later entry
  // in the list wins.
  for (size_t i = 1; i < refs.size(); ++i) best = &newer_session_ref(*best, refs[i]);
  return *best;
}

void write_session_ref(JsonWriter& w, const SessionRef& ref) {
  auto cwd = path_text(ref.cwd);
  auto native = path_text(ref.native_path);
  // Failures are recorded on the writer, but the object is still emitted in full, with an empty
  // string in place of any path that could not be converted.
  if (!cwd.ok()) w.fail(std::move(cwd).error());
  if (!native.ok()) w.fail(std::move(native).error());
  // The clamping constructors never produce negative seconds; only a SessionTime set field by
  // field can. It fails the writer and is written as 0.
  if (ref.updated_at.secs < 0) w.fail(AppError("SystemTime must be later than UNIX_EPOCH"));
  w.begin_object();
  w.member("id", ref.id);
  w.member("cwd", cwd.ok() ? cwd.value() : std::string());
  w.key("updated_at").begin_object();
  // Clamping to 0 before the cast keeps a negative count from wrapping to a huge unsigned value.
  w.member("secs_since_epoch", static_cast<uint64_t>(std::max<int64_t>(ref.updated_at.secs, 0)));
  w.member("nanos_since_epoch", ref.updated_at.nanos);
  w.end_object();
  w.member("title", ref.title);
  w.member("native_path", native.ok() ? native.value() : std::string());
  w.end_object();
}

Result<SessionRef> read_session_ref(const nlohmann::json& value) {
  QH_TRY_ASSIGN(obj, ObjectReader::open(value, "struct SessionRef"));
  SessionRef ref;
  QH_TRY_ASSIGN(id, obj.required<std::string>("id"));
  QH_TRY_ASSIGN(cwd, obj.required<std::string>("cwd"));
  QH_TRY_ASSIGN(time_value, obj.required_object("updated_at"));
  QH_TRY_ASSIGN(time, ObjectReader::open(*time_value, "struct SystemTime"));
  QH_TRY_ASSIGN(secs, time.required<uint64_t>("secs_since_epoch"));
  QH_TRY_ASSIGN(nanos, time.required<uint32_t>("nanos_since_epoch"));
  // The key must be present even though its value may be null for "no title", so presence is
  // checked before the optional read.
  if (!obj.has("title")) return json_missing_field("title");
  QH_TRY_ASSIGN(title, obj.optional<std::string>("title"));
  QH_TRY_ASSIGN(native, obj.required<std::string>("native_path"));
  // secs must fit in int64_t for SessionTime, and nanos must stay below one second. For example,
  // nanos 1'000'000'000 is rejected rather than carried into secs.
  if (secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) || nanos >= 1'000'000'000U) {
    return AppError("invalid value: updated_at out of range");
  }
  ref.id = std::move(id);
  ref.cwd = std::move(cwd);
  ref.updated_at = SessionTime{static_cast<int64_t>(secs), nanos};
  ref.title = std::move(title);
  ref.native_path = std::move(native);
  return ref;
}

Result<std::string> session_ref_to_json(const SessionRef& ref) {
  JsonWriter w(JsonStyle::Compact);
  write_session_ref(w, ref);
  // finish consumes the writer and yields either the text or the first failure recorded on it.
  return std::move(w).finish();
}

Result<SessionRef> session_ref_from_json(std::string_view json_text) {
  QH_TRY_ASSIGN(value, json_parse_strict(json_text));
  return read_session_ref(value);
}

}  // namespace qh
