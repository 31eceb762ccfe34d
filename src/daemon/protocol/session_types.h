#pragma once
// What a daemon session runs and how it stands: the target, the spec a
// client asks for, the session's state and its live description, with their
// one JSON form (the protocol and the session records share it).
//
// Writers append to a JsonWriter and make it fail with "path contains invalid
// UTF-8 characters" when a path cannot be written. Readers take a parsed
// value and give the JSON reader's messages ("missing field `rows`", ...).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "adapters/agent_kind.h"
#include "base/result.h"
#include "core/text.h"
#include "limits/limit_event.h"

namespace qh {

class JsonWriter;

// An agent, or the plain shell when `agent` is empty.
struct TerminalTarget {
  std::optional<AgentKind> agent;

  static TerminalTarget shell() { return {}; }
  static TerminalTarget of(AgentKind a) { return TerminalTarget{a}; }
  bool is_shell() const { return !agent.has_value(); }
  bool operator==(const TerminalTarget&) const = default;
};

struct SessionSpec {
  TerminalTarget target;
  std::filesystem::path cwd;
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool fresh = false;                 // a new agent conversation instead of the newest one
  std::optional<uint32_t> after_pid;  // a process that must end before the session starts

  bool operator==(const SessionSpec&) const = default;
};

struct SessionState {
  enum class Kind : uint8_t { Pending, Running, Stopped, Interrupted, Exited, Failed };
  Kind kind = Kind::Pending;
  std::string message;          // Interrupted, Failed
  std::optional<uint32_t> code; // Exited

  static SessionState pending() { return {Kind::Pending, {}, {}}; }
  static SessionState running() { return {Kind::Running, {}, {}}; }
  static SessionState stopped() { return {Kind::Stopped, {}, {}}; }
  static SessionState interrupted(std::string m) { return {Kind::Interrupted, std::move(m), {}}; }
  static SessionState exited(std::optional<uint32_t> c) { return {Kind::Exited, {}, c}; }
  static SessionState failed(std::string m) { return {Kind::Failed, std::move(m), {}}; }
  // Pending or running.
  bool is_live() const { return kind == Kind::Pending || kind == Kind::Running; }
  bool operator==(const SessionState&) const = default;
};

// Output a client asked for that the daemon no longer holds: [from, to).
struct SeqGap {
  uint64_t from = 0;
  uint64_t to = 0;
  bool operator==(const SeqGap&) const = default;
};

// The agent's own session that a daemon session is bound to.
struct NativeTaskSession {
  AgentKind agent = AgentKind::Claude;
  std::string id;
  std::filesystem::path cwd;
  std::filesystem::path native_path;
  bool operator==(const NativeTaskSession&) const = default;
};

struct SessionInfo {
  std::string id;
  TerminalTarget target;
  std::filesystem::path cwd;
  uint64_t created_at = 0;  // Unix seconds
  std::optional<uint32_t> pid;
  SessionState state;
  uint64_t first_seq = 0;
  uint64_t next_seq = 0;
  std::optional<LimitEvent> last_limit;
  std::optional<NativeTaskSession> native_session;
  std::optional<std::string> recovery_error;
  bool operator==(const SessionInfo&) const = default;
};

// --- Agent names -------------------------------------------------------------

// The kind with exactly that lower-case name, or "unknown variant `{}`,
// expected one of `claude`, ...".
Result<AgentKind> agent_kind_visit_name(std::string_view name);
// The same for a name handed over as raw bytes (shown lossily in the message).
Result<AgentKind> agent_kind_from_name_bytes(std::string_view bytes);

// --- Writers -----------------------------------------------------------------

// Appends a path as a JSON string, or fails the writer when it is not UTF-8.
void write_path_value(JsonWriter& out, const std::filesystem::path& path);
void terminal_target_write_json(JsonWriter& out, const TerminalTarget& target);
void session_spec_write_json(JsonWriter& out, const SessionSpec& spec);
void session_state_write_json(JsonWriter& out, const SessionState& state);
void seq_gap_write_json(JsonWriter& out, const SeqGap& gap);
void native_task_session_write_json(JsonWriter& out, const NativeTaskSession& native);
void session_info_write_json(JsonWriter& out, const SessionInfo& info);

// --- Readers -----------------------------------------------------------------

Result<TerminalTarget> deserialize_terminal_target(const nlohmann::json& value);
Result<SessionSpec> deserialize_session_spec(const nlohmann::json& value);
Result<SessionState> session_state_from_json(const nlohmann::json& value);
Result<SeqGap> seq_gap_from_json(const nlohmann::json& value);
Result<NativeTaskSession> native_task_session_from_json(const nlohmann::json& value);
Result<SessionInfo> session_info_from_json(const nlohmann::json& value);

// --- Diagnostic renderings (error messages and logs only) ----------------------

std::string terminal_target_debug(const TerminalTarget& target);
std::string session_state_debug(const SessionState& state);
std::string seq_gap_debug(const SeqGap& gap);
std::string limit_event_debug(const LimitEvent& event);
std::string session_info_debug(const SessionInfo& info);

}  // namespace qh
