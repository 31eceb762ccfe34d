#include "adapters/session_ref.h"

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace qh {

namespace {

constexpr int64_t kNanosPerSec = 1'000'000'000;

Result<std::string> path_text(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (!is_valid_utf8(s)) return AppError("path contains invalid UTF-8 characters");
  return s;
}

}  // namespace

SessionTime session_time_epoch() { return SessionTime{}; }

SessionTime session_time_from_unix_ms(int64_t ms) {
  if (ms < 0) return SessionTime{};
  return SessionTime{ms / 1000, static_cast<uint32_t>((ms % 1000) * 1'000'000)};
}

SessionTime session_time_from_unix_secs(int64_t secs) {
  if (secs < 0) return SessionTime{};
  return SessionTime{secs, 0};
}

SessionTime session_time_from_unix_nanos(int64_t nanos) {
  if (nanos < 0) return SessionTime{};
  return SessionTime{nanos / kNanosPerSec, static_cast<uint32_t>(nanos % kNanosPerSec)};
}

SessionTime session_time_from_file_time(std::filesystem::file_time_type t) {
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
  return b.updated_at >= a.updated_at ? b : a;
}

std::optional<SessionRef> newest_session_ref(const std::vector<SessionRef>& refs) {
  if (refs.empty()) return std::nullopt;
  const SessionRef* best = &refs.front();
  for (size_t i = 1; i < refs.size(); ++i) best = &newer_session_ref(*best, refs[i]);
  return *best;
}

Result<std::string> session_ref_to_json(const SessionRef& ref) {
  if (ref.updated_at.secs < 0) return AppError("SystemTime must be later than UNIX_EPOCH");
  QH_TRY_ASSIGN(cwd, path_text(ref.cwd));
  QH_TRY_ASSIGN(native, path_text(ref.native_path));
  if (!is_valid_utf8(ref.id) || (ref.title && !is_valid_utf8(*ref.title))) {
    return AppError("session reference holds invalid UTF-8 text");
  }
  nlohmann::ordered_json j;
  j["id"] = ref.id;
  j["cwd"] = cwd;
  nlohmann::ordered_json t;
  t["secs_since_epoch"] = static_cast<uint64_t>(ref.updated_at.secs);
  t["nanos_since_epoch"] = ref.updated_at.nanos;
  j["updated_at"] = std::move(t);
  j["title"] = ref.title ? nlohmann::ordered_json(*ref.title) : nlohmann::ordered_json(nullptr);
  j["native_path"] = native;
  return j.dump();
}

Result<SessionRef> session_ref_from_json(std::string_view json_text) {
  auto j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded()) return AppError("invalid session reference: not JSON");
  if (!j.is_object()) return AppError("invalid session reference: expected an object");
  for (const char* key : {"id", "cwd", "updated_at", "title", "native_path"}) {
    if (!j.contains(key)) return AppError(std::string("invalid session reference: missing field `") + key + "`");
  }
  const auto& id = j["id"];
  const auto& cwd = j["cwd"];
  const auto& native = j["native_path"];
  const auto& title = j["title"];
  const auto& t = j["updated_at"];
  if (!id.is_string() || !cwd.is_string() || !native.is_string()) {
    return AppError("invalid session reference: id, cwd and native_path must be strings");
  }
  if (!title.is_null() && !title.is_string()) {
    return AppError("invalid session reference: title must be a string or null");
  }
  if (!t.is_object() || !t.contains("secs_since_epoch") || !t.contains("nanos_since_epoch") ||
      !t["secs_since_epoch"].is_number_unsigned() || !t["nanos_since_epoch"].is_number_unsigned()) {
    return AppError("invalid session reference: updated_at needs secs_since_epoch and nanos_since_epoch");
  }
  const uint64_t secs = t["secs_since_epoch"].get<uint64_t>();
  const uint64_t nanos = t["nanos_since_epoch"].get<uint64_t>();
  if (secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) || nanos >= 1'000'000'000ULL) {
    return AppError("invalid session reference: updated_at out of range");
  }
  SessionRef ref;
  ref.id = id.get<std::string>();
  ref.cwd = cwd.get<std::string>();
  ref.updated_at = SessionTime{static_cast<int64_t>(secs), static_cast<uint32_t>(nanos)};
  if (title.is_string()) ref.title = title.get<std::string>();
  ref.native_path = native.get<std::string>();
  return ref;
}

}  // namespace qh
