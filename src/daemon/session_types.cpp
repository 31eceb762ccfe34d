/*
 * Converts session types to and from the JSON the daemon stores and exchanges, and renders them as
 * debug text. Writers emit through a JsonWriter, and readers use ObjectReader and daemon_json
 * helpers, which reject unknown tags and, for some objects, unknown fields. Enum values map to
 * names by indexing fixed arrays, so each array's order must follow its enum's order. The debug
 * renderings use a `Name { field: value }` form with Some(...) or None for optional values.
 */
#include "daemon/session_types.h"

#include <fmt/format.h>

#include <array>

#include "core/text.h"
#include "daemon/json_fields.h"
#include "json/writer.h"

namespace qh {

namespace {

using nlohmann::json;

// Indexed by SessionState::Kind for writing, and when reading, the matched index is cast back to a
// Kind, so this order must match the enum's order.
constexpr std::array<std::string_view, 6> kStateKinds = {"pending", "running", "stopped",
                                                          "interrupted", "exited", "failed"};
// The debug names for each kind, in the same order as kStateKinds.
constexpr std::array<std::string_view, 6> kStateDebug = {"Pending", "Running", "Stopped",
                                                         "Interrupted", "Exited", "Failed"};
// Index 0 is a shell and 1 an agent; deserialize_terminal_target branches on this index.
constexpr std::array<std::string_view, 2> kTargetKinds = {"shell", "agent"};
// The only field an agent target may carry besides its "kind" tag.
constexpr std::array<std::string_view, 1> kAgentTargetFields = {"agent"};
constexpr std::array<std::string_view, 4> kNativeFields = {"agent", "id", "cwd", "nativePath"};

// Lists every agent name, for error messages about an unknown agent.
std::vector<std::string_view> agent_names() {
  std::vector<std::string_view> names;
  for (AgentKind k : kAllAgents) names.push_back(agent_kind_name(k));
  return names;
}

// Reads a required string member and maps it to an AgentKind; an unknown name fails with the list
// of valid names.
Result<AgentKind> read_agent_member(ObjectReader& r, std::string_view key) {
  QH_TRY_ASSIGN(text, r.required<std::string>(key));
  return agent_kind_visit_name(text);
}

// Renders an optional number as Some(n) or None.
std::string opt_debug(const std::optional<uint32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::string path_debug(const std::filesystem::path& p) { return debug_quoted(p.native()); }

}  // namespace

Result<AgentKind> agent_kind_visit_name(std::string_view name) {
  if (auto kind = agent_kind_from_name(name)) return *kind;
  const auto names = agent_names();
  return json_unknown_variant(name, names);
}

// Bytes that are not valid UTF-8 appear in the error lossily converted, so the message is always
// valid text.
Result<AgentKind> agent_kind_from_name_bytes(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) {
    const auto names = agent_names();
    return json_unknown_variant(utf8_lossy(bytes), names);
  }
  return agent_kind_visit_name(bytes);
}

// --- Writers -------------------------------------------------------------------

void write_path_value(JsonWriter& out, const std::filesystem::path& path) {
  // A path that is not valid UTF-8 sets an error on the writer but still writes an empty string.
  // This keeps the JSON structure well formed while the error is carried along in the writer.
  const std::string& s = path.native();
  if (!is_valid_utf8(s)) {
    out.fail(AppError("path contains invalid UTF-8 characters"));
    out.value(std::string_view());
    return;
  }
  out.value(std::string_view(s));
}

// A shell target is written as just its kind; an agent target also carries the agent's name.
void terminal_target_write_json(JsonWriter& out, const TerminalTarget& target) {
  out.begin_object();
  if (target.agent) {
    out.member("kind", "agent");
    out.member("agent", agent_kind_name(*target.agent));
  } else {
    out.member("kind", "shell");
  }
  out.end_object();
}

void session_spec_write_json(JsonWriter& out, const SessionSpec& spec) {
  out.begin_object();
  out.key("target");
  terminal_target_write_json(out, spec.target);
  out.key("cwd");
  write_path_value(out, spec.cwd);
  out.member("cols", spec.cols);
  out.member("rows", spec.rows);
  out.member("fresh", spec.fresh);
  out.member("afterPid", spec.after_pid);
  out.end_object();
}

// A message is written only for Interrupted and Failed, and a code only for Exited; every other
// kind writes just its tag.
void session_state_write_json(JsonWriter& out, const SessionState& state) {
  out.begin_object();
  out.member("kind", kStateKinds[static_cast<size_t>(state.kind)]);
  if (state.kind == SessionState::Kind::Interrupted || state.kind == SessionState::Kind::Failed) {
    out.member("message", state.message);
  } else if (state.kind == SessionState::Kind::Exited) {
    out.member("code", state.code);
  }
  out.end_object();
}

void seq_gap_write_json(JsonWriter& out, const SeqGap& gap) {
  out.begin_object().member("from", gap.from).member("to", gap.to).end_object();
}

void native_task_session_write_json(JsonWriter& out, const NativeTaskSession& native) {
  out.begin_object();
  out.member("agent", agent_kind_name(native.agent));
  out.member("id", native.id);
  out.key("cwd");
  write_path_value(out, native.cwd);
  out.key("nativePath");
  write_path_value(out, native.native_path);
  out.end_object();
}

// lastLimit and nativeSession are always present, written as null when absent, so a reader sees
// every key.
void session_info_write_json(JsonWriter& out, const SessionInfo& info) {
  out.begin_object();
  out.member("id", info.id);
  out.key("target");
  terminal_target_write_json(out, info.target);
  out.key("cwd");
  write_path_value(out, info.cwd);
  out.member("createdAt", info.created_at);
  out.member("pid", info.pid);
  out.key("state");
  session_state_write_json(out, info.state);
  out.member("firstSeq", info.first_seq);
  out.member("nextSeq", info.next_seq);
  out.key("lastLimit");
  if (info.last_limit) {
    limit_event_write(out, *info.last_limit);
  } else {
    out.null();
  }
  out.key("nativeSession");
  if (info.native_session) {
    native_task_session_write_json(out, *info.native_session);
  } else {
    out.null();
  }
  out.member("recoveryError", info.recovery_error);
  out.end_object();
}

// --- Readers -------------------------------------------------------------------

Result<TerminalTarget> deserialize_terminal_target(const json& value) {
  // A shell target refuses any key other than its tag. An agent target requires "agent" and
  // refuses any other key besides the tag.
  QH_TRY_ASSIGN(kind, daemon_json::tag_value(value, "kind", "internally tagged enum TerminalTarget"));
  QH_TRY_ASSIGN(index, daemon_json::variant_index(kind, kTargetKinds));
  if (index == 0) {
    QH_TRY_STATUS(daemon_json::refuse_unknown(value, {}, "kind"));
    return TerminalTarget::shell();
  }
  QH_TRY_ASSIGN(r, ObjectReader::open(value));
  QH_TRY_ASSIGN(agent, read_agent_member(r, "agent"));
  QH_TRY_STATUS(daemon_json::refuse_unknown(value, kAgentTargetFields, "kind"));
  return TerminalTarget::of(agent);
}

// cols and rows must fit in 16 bits, fresh defaults to false, and afterPid may be left out.
// Unknown fields are not refused here.
Result<SessionSpec> deserialize_session_spec(const json& value) {
  QH_TRY_ASSIGN(r, ObjectReader::open(value, "struct SessionSpec"));
  SessionSpec spec;
  QH_TRY_ASSIGN(target_value, r.required_value("target"));
  QH_TRY_ASSIGN(target, deserialize_terminal_target(*target_value));
  QH_TRY_ASSIGN(cwd, r.required<std::string>("cwd"));
  QH_TRY_ASSIGN(cols, daemon_json::required_u16(r, "cols"));
  QH_TRY_ASSIGN(rows, daemon_json::required_u16(r, "rows"));
  QH_TRY_ASSIGN(fresh, r.optional<bool>("fresh"));
  QH_TRY_ASSIGN(after_pid, r.optional<uint32_t>("afterPid"));
  spec.target = target;
  spec.cwd = std::move(cwd);
  spec.cols = cols;
  spec.rows = rows;
  spec.fresh = fresh.value_or(false);
  spec.after_pid = after_pid;
  return spec;
}

// Fields that do not belong to the kind are not read. message is required for Interrupted and
// Failed, and code is optional for Exited.
Result<SessionState> session_state_from_json(const json& value) {
  QH_TRY_ASSIGN(kind, daemon_json::tag_value(value, "kind", "internally tagged enum SessionState"));
  QH_TRY_ASSIGN(index, daemon_json::variant_index(kind, kStateKinds));
  SessionState state;
  state.kind = static_cast<SessionState::Kind>(index);
  QH_TRY_ASSIGN(r, ObjectReader::open(value));
  if (state.kind == SessionState::Kind::Interrupted || state.kind == SessionState::Kind::Failed) {
    QH_TRY_ASSIGN(message, r.required<std::string>("message"));
    state.message = std::move(message);
  } else if (state.kind == SessionState::Kind::Exited) {
    QH_TRY_ASSIGN(code, r.optional<uint32_t>("code"));
    state.code = code;
  }
  return state;
}

Result<SeqGap> seq_gap_from_json(const json& value) {
  QH_TRY_ASSIGN(r, ObjectReader::open(value, "struct SeqGap"));
  QH_TRY_ASSIGN(from, r.required<uint64_t>("from"));
  QH_TRY_ASSIGN(to, r.required<uint64_t>("to"));
  return SeqGap{from, to};
}

// Every one of the four fields is required, and no other key is accepted.
Result<NativeTaskSession> native_task_session_from_json(const json& value) {
  QH_TRY_ASSIGN(r, ObjectReader::open(value, "struct NativeTaskSession"));
  QH_TRY_STATUS(daemon_json::refuse_unknown(value, kNativeFields));
  NativeTaskSession native;
  QH_TRY_ASSIGN(agent, read_agent_member(r, "agent"));
  QH_TRY_ASSIGN(id, r.required<std::string>("id"));
  QH_TRY_ASSIGN(cwd, r.required<std::string>("cwd"));
  QH_TRY_ASSIGN(native_path, r.required<std::string>("nativePath"));
  native.agent = agent;
  native.id = std::move(id);
  native.cwd = std::move(cwd);
  native.native_path = std::move(native_path);
  return native;
}

// pid, lastLimit, nativeSession and recoveryError may be left out; every other field is required.
// Unknown fields are not refused.
Result<SessionInfo> session_info_from_json(const json& value) {
  QH_TRY_ASSIGN(r, ObjectReader::open(value, "struct SessionInfo"));
  SessionInfo info;
  QH_TRY_ASSIGN(id, r.required<std::string>("id"));
  QH_TRY_ASSIGN(target_value, r.required_value("target"));
  QH_TRY_ASSIGN(target, deserialize_terminal_target(*target_value));
  QH_TRY_ASSIGN(cwd, r.required<std::string>("cwd"));
  QH_TRY_ASSIGN(created_at, r.required<uint64_t>("createdAt"));
  QH_TRY_ASSIGN(pid, r.optional<uint32_t>("pid"));
  QH_TRY_ASSIGN(state_value, r.required_value("state"));
  QH_TRY_ASSIGN(state, session_state_from_json(*state_value));
  QH_TRY_ASSIGN(first_seq, r.required<uint64_t>("firstSeq"));
  QH_TRY_ASSIGN(next_seq, r.required<uint64_t>("nextSeq"));
  if (const json* limit = r.optional_value("lastLimit")) {
    QH_TRY_ASSIGN(event, limit_event_from_json(*limit));
    info.last_limit = std::move(event);
  }
  if (const json* native = r.optional_value("nativeSession")) {
    QH_TRY_ASSIGN(n, native_task_session_from_json(*native));
    info.native_session = std::move(n);
  }
  QH_TRY_ASSIGN(recovery_error, r.optional<std::string>("recoveryError"));
  info.id = std::move(id);
  info.target = target;
  info.cwd = std::move(cwd);
  info.created_at = created_at;
  info.pid = pid;
  info.state = std::move(state);
  info.first_seq = first_seq;
  info.next_seq = next_seq;
  info.recovery_error = std::move(recovery_error);
  return info;
}

// --- Diagnostic renderings -------------------------------------------------------

std::string terminal_target_debug(const TerminalTarget& target) {
  // A target without an agent is a shell.
  if (!target.agent) return "Shell";
  return fmt::format("Agent {{ agent: {} }}", agent_kind_debug_name(*target.agent));
}

// Interrupted and Failed print their message, and Exited prints its optional code; all other kinds
// print only their name.
std::string session_state_debug(const SessionState& state) {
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

// Each array is indexed by its enum's value, so its order must follow that enum's order.
std::string limit_event_debug(const LimitEvent& e) {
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

// The optional fields print as Some(...) or None, with paths and strings quoted.
std::string session_info_debug(const SessionInfo& info) {
  const std::string limit = info.last_limit ? "Some(" + limit_event_debug(*info.last_limit) + ")" : "None";
  std::string native = "None";
  if (info.native_session) {
    const auto& n = *info.native_session;
    native = fmt::format("Some(NativeTaskSession {{ agent: {}, id: {}, cwd: {}, native_path: {} }})",
                         agent_kind_debug_name(n.agent), debug_quoted(n.id), path_debug(n.cwd),
                         path_debug(n.native_path));
  }
  const std::string recovery = info.recovery_error ? "Some(" + debug_quoted(*info.recovery_error) + ")" : "None";
  return fmt::format(
      "SessionInfo {{ id: {}, target: {}, cwd: {}, created_at: {}, pid: {}, state: {}, first_seq: {}, "
      "next_seq: {}, last_limit: {}, native_session: {}, recovery_error: {} }}",
      debug_quoted(info.id), terminal_target_debug(info.target), path_debug(info.cwd), info.created_at,
      opt_debug(info.pid), session_state_debug(info.state), info.first_seq, info.next_seq, limit, native, recovery);
}

}  // namespace qh
