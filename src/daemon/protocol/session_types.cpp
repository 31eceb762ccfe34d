/*
 * Implements the JSON writers, readers and one-line debug forms for session types. Plain records
 * are each described once by a table of JsonField entries, which json_write_record and
 * json_read_record share, so names and member order agree in both directions. The two tagged
 * types, terminal target and session state, are coded by hand: "kind" picks the alternative
 * through kTargetKinds or kStateKinds, and only the members that alternative uses are written or
 * read. Writing a path that is not UTF-8 fails the writer instead of producing output.
 */
#include "daemon/protocol/session_types.h"

#include <fmt/format.h>

#include <array>

#include "core/text.h"
#include "daemon/protocol/json_fields.h"
#include "json/record_fields.h"
#include "json/writer.h"

namespace qh {

namespace {

using nlohmann::json;

// Indexed by the numeric value of SessionState::Kind when writing and reading, so the order must
// follow the enum (Pending = 0 up to Failed = 5). kStateDebug mirrors it for debug text.
constexpr std::array<std::string_view, 6> kStateKinds = {"pending", "running", "stopped",
                                                          "interrupted", "exited", "failed"};
constexpr std::array<std::string_view, 6> kStateDebug = {"Pending", "Running", "Stopped",
                                                         "Interrupted", "Exited", "Failed"};
// Position 0 is the shell; deserialize_terminal_target treats every other index as an agent.
constexpr std::array<std::string_view, 2> kTargetKinds = {"shell", "agent"};
// Lists of members allowed by refuse_unknown; the "kind" tag is passed to it separately.
constexpr std::array<std::string_view, 1> kAgentTargetFields = {"agent"};
constexpr std::array<std::string_view, 4> kNativeFields = {"agent", "id", "cwd", "nativePath"};

// Built from kAllAgents to form the "expected one of" list in unknown-variant errors.
std::vector<std::string_view> agent_names() {
  std::vector<std::string_view> names;
  for (AgentKind k : kAllAgents) names.push_back(agent_kind_name(k));
  return names;
}

// Requires a string member, then maps it by exact name, so an unknown name fails with the message
// listing every agent.
Result<AgentKind> read_agent_member(ObjectReader& r, std::string_view key) {
  QH_TRY_ASSIGN(text, r.required<std::string>(key));
  return agent_kind_visit_name(text);
}

std::string opt_debug(const std::optional<uint32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}


}  // namespace

Result<AgentKind> agent_kind_visit_name(std::string_view name) {
  // The list of names is built only on a miss, since it is needed only for the error.
  if (auto kind = agent_kind_from_name(name)) return *kind;
  const auto names = agent_names();
  return json_unknown_variant(name, names);
}

Result<AgentKind> agent_kind_from_name_bytes(std::string_view bytes) {
  // Text that is not UTF-8 always fails here; it is shown lossily in the message and never
  // compared against the names.
  if (!is_valid_utf8(bytes)) {
    const auto names = agent_names();
    return json_unknown_variant(utf8_lossy(bytes), names);
  }
  return agent_kind_visit_name(bytes);
}

// --- Writers -------------------------------------------------------------------

void write_path_value(JsonWriter& out, const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (!is_valid_utf8(s)) {
    // After recording the failure, an empty string is still written, so the key just written gets
    // a value and the object stays well formed.
    out.fail(AppError("path contains invalid UTF-8 characters"));
    out.value(std::string_view());
    return;
  }
  out.value(std::string_view(s));
}

void terminal_target_write_json(JsonWriter& out, const TerminalTarget& target) {
  out.begin_object();
  // An agent target writes {"kind":"agent","agent":name}, and the shell writes {"kind":"shell"}.
  if (target.agent) {
    out.member("kind", "agent");
    out.member("agent", agent_kind_name(*target.agent));
  } else {
    out.member("kind", "shell");
  }
  out.end_object();
}

void session_state_write_json(JsonWriter& out, const SessionState& state) {
  out.begin_object();
  out.member("kind", kStateKinds[static_cast<size_t>(state.kind)]);
  // Only Interrupted and Failed write "message", and only Exited writes "code"; other kinds write
  // "kind" alone. Example: exited(3) gives {"kind":"exited","code":3}.
  if (state.kind == SessionState::Kind::Interrupted || state.kind == SessionState::Kind::Failed) {
    out.member("message", state.message);
  } else if (state.kind == SessionState::Kind::Exited) {
    out.member("code", state.code);
  }
  out.end_object();
}

namespace {

// --- Field codecs ---------------------------------------------------------------

struct PathJson {
  static void write(JsonWriter& w, const std::filesystem::path& path) { write_path_value(w, path); }
  // Reading accepts any JSON string; the UTF-8 rule applies only when writing.
  static Result<std::filesystem::path> read_field(ObjectReader& r, std::string_view key) {
    QH_TRY_ASSIGN(text, r.required<std::string>(key));
    return std::filesystem::path(std::move(text));
  }
};

struct AgentJson {
  static void write(JsonWriter& w, AgentKind agent) { w.value(agent_kind_name(agent)); }
  static Result<AgentKind> read_field(ObjectReader& r, std::string_view key) { return read_agent_member(r, key); }
};

struct U16Json {
  static void write(JsonWriter& w, uint16_t n) { w.value(n); }
  // Reads through daemon_json::required_u16, not the generic required<T>.
  static Result<uint16_t> read_field(ObjectReader& r, std::string_view key) {
    return daemon_json::required_u16(r, key);
  }
};

using TargetJson = JsonCodec<&terminal_target_write_json, &deserialize_terminal_target>;
using StateJson = JsonCodec<&session_state_write_json, &session_state_from_json>;
using LimitJson = JsonCodec<&limit_event_write, &limit_event_from_json>;

// "fresh" is JsonPresence::Defaulted, so a spec may leave it out. Table order is the order members
// are written.
constexpr JsonField<SessionSpec> kSpecFields[] = {
    json_field<&SessionSpec::target, TargetJson>("target"),
    json_field<&SessionSpec::cwd, PathJson>("cwd"),
    json_field<&SessionSpec::cols, U16Json>("cols"),
    json_field<&SessionSpec::rows, U16Json>("rows"),
    json_field<&SessionSpec::fresh>("fresh", JsonPresence::Defaulted),
    json_field<&SessionSpec::after_pid>("afterPid"),
};

constexpr JsonField<SeqGap> kSeqGapFields[] = {
    json_field<&SeqGap::from>("from"),
    json_field<&SeqGap::to>("to"),
};

constexpr JsonField<NativeTaskSession> kNativeSessionFields[] = {
    json_field<&NativeTaskSession::agent, AgentJson>("agent"),
    json_field<&NativeTaskSession::id>("id"),
    json_field<&NativeTaskSession::cwd, PathJson>("cwd"),
    json_field<&NativeTaskSession::native_path, PathJson>("nativePath"),
};

using NativeSessionJson = JsonCodec<&native_task_session_write_json, &native_task_session_from_json>;

// The table order here sets the member order of every written SessionInfo.
constexpr JsonField<SessionInfo> kInfoFields[] = {
    json_field<&SessionInfo::id>("id"),
    json_field<&SessionInfo::target, TargetJson>("target"),
    json_field<&SessionInfo::cwd, PathJson>("cwd"),
    json_field<&SessionInfo::created_at>("createdAt"),
    json_field<&SessionInfo::pid>("pid"),
    json_field<&SessionInfo::state, StateJson>("state"),
    json_field<&SessionInfo::first_seq>("firstSeq"),
    json_field<&SessionInfo::next_seq>("nextSeq"),
    json_field<&SessionInfo::last_limit, LimitJson>("lastLimit"),
    json_field<&SessionInfo::native_session, NativeSessionJson>("nativeSession"),
    json_field<&SessionInfo::recovery_error>("recoveryError"),
};

}  // namespace

void session_spec_write_json(JsonWriter& out, const SessionSpec& spec) { json_write_record(out, spec, kSpecFields); }

void seq_gap_write_json(JsonWriter& out, const SeqGap& gap) { json_write_record(out, gap, kSeqGapFields); }

void native_task_session_write_json(JsonWriter& out, const NativeTaskSession& native) {
  json_write_record(out, native, kNativeSessionFields);
}

void session_info_write_json(JsonWriter& out, const SessionInfo& info) { json_write_record(out, info, kInfoFields); }

// --- Readers -------------------------------------------------------------------
// Members these readers do not know are skipped, except in a native session
// and in a terminal target.

Result<TerminalTarget> deserialize_terminal_target(const json& value) {
  // The tag is checked before any member, so an unknown kind fails even when the other members are
  // fine.
  QH_TRY_ASSIGN(kind, daemon_json::tag_value(value, "kind", "internally tagged enum TerminalTarget"));
  QH_TRY_ASSIGN(index, daemon_json::variant_index(kind, kTargetKinds));
  if (index == 0) {
    // A shell object may hold only "kind"; any other member is refused.
    QH_TRY_STATUS(daemon_json::refuse_unknown(value, {}, "kind"));
    return TerminalTarget::shell();
  }
  QH_TRY_ASSIGN(r, ObjectReader::open(value));
  QH_TRY_ASSIGN(agent, read_agent_member(r, "agent"));
  // "agent" is read before unknown members are refused, so a missing or unknown agent is reported
  // before an extra member.
  QH_TRY_STATUS(daemon_json::refuse_unknown(value, kAgentTargetFields, "kind"));
  return TerminalTarget::of(agent);
}

Result<SessionSpec> deserialize_session_spec(const json& value) {
  return json_read_record(value, "struct SessionSpec", kSpecFields, JsonUnknownKeys::Ignore);
}

Result<SessionState> session_state_from_json(const json& value) {
  QH_TRY_ASSIGN(kind, daemon_json::tag_value(value, "kind", "internally tagged enum SessionState"));
  QH_TRY_ASSIGN(index, daemon_json::variant_index(kind, kStateKinds));
  SessionState state;
  // The cast relies on kStateKinds following the enum order.
  state.kind = static_cast<SessionState::Kind>(index);
  QH_TRY_ASSIGN(r, ObjectReader::open(value));
  // Members of other kinds are not read, so a "message" on a running state is ignored.
  if (state.kind == SessionState::Kind::Interrupted || state.kind == SessionState::Kind::Failed) {
    QH_TRY_ASSIGN(message, r.required<std::string>("message"));
    state.message = std::move(message);
  } else if (state.kind == SessionState::Kind::Exited) {
    // An exited state without "code" keeps code empty.
    QH_TRY_ASSIGN(code, r.optional<uint32_t>("code"));
    state.code = code;
  }
  return state;
}

Result<SeqGap> seq_gap_from_json(const json& value) {
  return json_read_record(value, "struct SeqGap", kSeqGapFields, JsonUnknownKeys::Ignore);
}

Result<NativeTaskSession> native_task_session_from_json(const json& value) {
  QH_TRY_ASSIGN(r, ObjectReader::open(value, "struct NativeTaskSession"));
  // Unknown members are refused before any member is read.
  QH_TRY_STATUS(daemon_json::refuse_unknown(value, kNativeFields));
  return json_read_record(r, kNativeSessionFields, JsonUnknownKeys::Ignore);
}

Result<SessionInfo> session_info_from_json(const json& value) {
  return json_read_record(value, "struct SessionInfo", kInfoFields, JsonUnknownKeys::Ignore);
}

// --- Diagnostic renderings -------------------------------------------------------

std::string terminal_target_debug(const TerminalTarget& target) {
  if (!target.agent) return "Shell";
  return fmt::format("Agent {{ agent: {} }}", agent_kind_debug_name(*target.agent));
}

std::string session_state_debug(const SessionState& state) {
  // kStateDebug follows the enum order just as kStateKinds does.
  const std::string_view name = kStateDebug[static_cast<size_t>(state.kind)];
  switch (state.kind) {
    case SessionState::Kind::Interrupted:
    case SessionState::Kind::Failed:
      return fmt::format("{} {{ message: {} }}", name, debug_quoted(state.message));
    case SessionState::Kind::Exited: return fmt::format("Exited {{ code: {} }}", opt_debug(state.code));
    default: return std::string(name);
  }
}

std::string seq_gap_debug(const SeqGap& gap) { return fmt::format("SeqGap {{ from: {}, to: {} }}", gap.from, gap.to); }

std::string limit_event_debug(const LimitEvent& e) {
  // Each local table is indexed by the numeric value of the LimitEvent field it names, so its
  // order must follow that field's enum.
  constexpr std::array<std::string_view, 5> kinds = {"UsageLimit", "RateLimit", "QuotaExhausted", "ContextFull",
                                                     "AuthExpired"};
  constexpr std::array<std::string_view, 3> sources = {"PtyPattern", "ExitCode", "UsageSnapshot"};
  constexpr std::array<std::string_view, 2> confidences = {"Medium", "High"};
  const std::string resets = e.resets_at_unix ? fmt::format("Some({})", *e.resets_at_unix) : "None";
  return fmt::format(
      "LimitEvent {{ agent: {}, kind: {}, source: {}, confidence: {}, resets_at_unix: {}, matched: {}, "
      "detected_at_unix: {} }}",
      agent_kind_debug_name(e.agent), kinds[static_cast<size_t>(e.kind)], sources[static_cast<size_t>(e.source)],
      confidences[static_cast<size_t>(e.confidence)], resets, debug_quoted(e.matched), e.detected_at_unix);
}

std::string session_info_debug(const SessionInfo& info) {
  // Optional members are rendered as Some(...) or None.
  const std::string limit = info.last_limit ? "Some(" + limit_event_debug(*info.last_limit) + ")" : "None";
  std::string native = "None";
  if (info.native_session) {
    const auto& n = *info.native_session;
    // Paths are shown through native() and quoted, so a path that is not UTF-8 can still be
    // rendered here.
    native = fmt::format("Some(NativeTaskSession {{ agent: {}, id: {}, cwd: {}, native_path: {} }})",
                         agent_kind_debug_name(n.agent), debug_quoted(n.id), debug_quoted(n.cwd.native()),
                         debug_quoted(n.native_path.native()));
  }
  const std::string recovery = info.recovery_error ? "Some(" + debug_quoted(*info.recovery_error) + ")" : "None";
  return fmt::format(
      "SessionInfo {{ id: {}, target: {}, cwd: {}, created_at: {}, pid: {}, state: {}, first_seq: {}, "
      "next_seq: {}, last_limit: {}, native_session: {}, recovery_error: {} }}",
      debug_quoted(info.id), terminal_target_debug(info.target), debug_quoted(info.cwd.native()), info.created_at,
      opt_debug(info.pid), session_state_debug(info.state), info.first_seq, info.next_seq, limit, native, recovery);
}

}  // namespace qh
