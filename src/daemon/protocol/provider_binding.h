#pragma once
// The binding of a daemon session to the agent's own ("native") session, as
// it travels in prepared launches, `binding` replies and session records,
// with its one JSON form and the checks applied to every binding that comes
// from outside.

#include <compare>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "adapters/agent_kind.h"
#include "adapters/session_ref.h"
#include "base/result.h"

namespace qh {

class JsonWriter;
struct NativeTaskSession;

// One native session that existed before a fresh launch.
struct BindingIdentity {
  std::string id;
  std::filesystem::path path;
  auto operator<=>(const BindingIdentity&) const = default;
  bool operator==(const BindingIdentity&) const = default;
};

// The native session is known exactly.
struct ExactOrigin {
  SessionRef session;
  bool operator==(const ExactOrigin&) const = default;
};
// The native session cannot be tracked; the text says why.
struct UntrackedOrigin {
  std::string diagnostic;
  bool operator==(const UntrackedOrigin&) const = default;
};
// A new native session is expected: it will be one not in the baseline.
struct FreshOrigin {
  std::set<BindingIdentity> baseline;
  std::set<std::filesystem::path> baseline_paths;
  SessionTime started_at;
  bool operator==(const FreshOrigin&) const = default;
};

using BindingOrigin = std::variant<ExactOrigin, UntrackedOrigin, FreshOrigin>;

struct ProviderSessionBindingSnapshot {
  std::string token;  // a version-4 UUID, canonical once validated
  AgentKind agent = AgentKind::Claude;
  std::filesystem::path binary_path;
  std::filesystem::path config_dir;
  std::string version;
  std::filesystem::path cwd;
  std::optional<SessionTime> closed_at;
  BindingOrigin origin;

  bool operator==(const ProviderSessionBindingSnapshot&) const = default;
};

// Limits of the checks below.
inline constexpr size_t kBindingMaxInventory = 10'000;
inline constexpr size_t kBindingMaxVersionBytes = 4'096;
inline constexpr size_t kBindingMaxDiagnosticBytes = 16'384;
inline constexpr size_t kNativeIdMaxBytes = 4'096;

// --- Writers -----------------------------------------------------------------
// A path that is not UTF-8 fails the writer with "path contains invalid UTF-8
// characters"; a time before the epoch with "SystemTime must be later than
// UNIX_EPOCH".

void system_time_write_json(JsonWriter& out, const SessionTime& time);
void binding_write_json(JsonWriter& out, const ProviderSessionBindingSnapshot& binding);
// The member `"<key>":` with null or the binding.
void binding_write_json_opt(JsonWriter& out, std::string_view key,
                            const std::optional<ProviderSessionBindingSnapshot>& binding);

// --- Readers (the JSON reader's messages; no validity checks) -------------------

Result<SessionTime> deserialize_system_time(const nlohmann::json& value);
Result<BindingOrigin> deserialize_origin(const nlohmann::json& value);
Result<ProviderSessionBindingSnapshot> deserialize_provider_binding(const nlohmann::json& value);

// --- Checks ----------------------------------------------------------------------

// The binding with its token in canonical form, or the first failed rule's
// message ("Invalid provider binding token", "Provider binding paths must be
// absolute", "Provider version is too long", "Native session belongs to a
// different project", "Invalid native session identity", "Provider inventory
// diagnostic is too long", "Provider inventory exceeds binding limit",
// "Provider inventory paths must be absolute").
Result<ProviderSessionBindingSnapshot> validate_provider_binding(const ProviderSessionBindingSnapshot& binding);

// A path as a client or a record gives it: beginning with "/" and holding
// no NUL byte (the system would take such a path only up to the NUL, so it
// would name another file than the one recorded).
bool absolute_path_text(const std::filesystem::path& p);

// 1 to 4096 bytes, not beginning with "-", without a control character
// (below U+0020, or U+007F to U+009F): what a native session id must be to
// be passed to an agent's resume option.
bool native_session_id_valid(std::string_view id);

// The native session an exact binding names; nothing without a binding or
// for another origin.
std::optional<NativeTaskSession> clone_native_task_session(
    const std::optional<ProviderSessionBindingSnapshot>& binding);

// The diagnostic rendering (error messages and logs only).
std::string binding_debug(const ProviderSessionBindingSnapshot& binding);

}  // namespace qh
