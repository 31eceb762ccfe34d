/*
 * Encodes, decodes and checks provider bindings. The writers emit one JSON shape: the origin as a
 * single-key object naming its alternative (Exact, Untracked or Fresh), and times as seconds and
 * nanoseconds since the epoch. The readers accept that shape and refuse unknown keys on the
 * binding and time objects, but they apply no validity rules. validate_provider_binding is the
 * separate step that enforces path, length and inventory rules and canonicalises the token. The
 * *_debug functions render the same data for messages and logs.
 */
#include "daemon/protocol/provider_binding.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "core/paths.h"
#include "core/random.h"
#include "core/text.h"
#include "daemon/protocol/json_fields.h"
#include "daemon/protocol/session_types.h"
#include "json/writer.h"

namespace qh {

namespace {

using nlohmann::json;

// Used to carry excess nanoseconds into seconds when a time is read.
constexpr uint64_t kNanosPerSec = 1'000'000'000;
constexpr std::array<std::string_view, 2> kTimeFields = {"secs_since_epoch", "nanos_since_epoch"};
// The order matters: deserialize_origin switches on the position, with 0 for Exact, 1 for
// Untracked and 2 for Fresh.
constexpr std::array<std::string_view, 3> kOriginVariants = {"Exact", "Untracked", "Fresh"};
constexpr std::array<std::string_view, 8> kBindingFields = {"token",   "agent", "binaryPath", "configDir",
                                                            "version", "cwd",   "closedAt",   "origin"};

// Reads a SessionRef, with updated_at going through deserialize_system_time. The title may be
// absent; the other members are required. Unknown members are not refused at this level.
Result<SessionRef> read_session_ref_member(const json& value) {
  QH_TRY_ASSIGN(r, ObjectReader::open(value, "struct SessionRef"));
  QH_TRY_ASSIGN(id, r.required<std::string>("id"));
  QH_TRY_ASSIGN(cwd, r.required<std::string>("cwd"));
  QH_TRY_ASSIGN(time_value, r.required_value("updated_at"));
  QH_TRY_ASSIGN(updated_at, deserialize_system_time(*time_value));
  QH_TRY_ASSIGN(title, r.optional<std::string>("title"));
  QH_TRY_ASSIGN(native_path, r.required<std::string>("native_path"));
  SessionRef ref;
  ref.id = std::move(id);
  ref.cwd = std::move(cwd);
  ref.updated_at = updated_at;
  ref.title = std::move(title);
  ref.native_path = std::move(native_path);
  return ref;
}

Result<BindingIdentity> read_identity(const json& value) {
  QH_TRY_ASSIGN(r, ObjectReader::open(value, "struct Identity"));
  QH_TRY_ASSIGN(id, r.required<std::string>("id"));
  QH_TRY_ASSIGN(path, r.required<std::string>("path"));
  return BindingIdentity{std::move(id), std::move(path)};
}

// Baseline entries go into sets, so duplicates in the JSON collapse to one entry. When written
// again they come out in the sets' sorted order, not the input order.
Result<FreshOrigin> read_fresh(const json& value) {
  QH_TRY_ASSIGN(r, ObjectReader::open(value, "struct Fresh"));
  FreshOrigin fresh;
  QH_TRY_ASSIGN(baseline, r.required_array("baseline"));
  for (const json& item : *baseline) {
    QH_TRY_ASSIGN(identity, read_identity(item));
    fresh.baseline.insert(std::move(identity));
  }
  QH_TRY_ASSIGN(paths, r.required<std::vector<std::string>>("baseline_paths"));
  for (auto& p : paths) fresh.baseline_paths.insert(std::filesystem::path(std::move(p)));
  QH_TRY_ASSIGN(started_value, r.required_value("started_at"));
  QH_TRY_ASSIGN(started_at, deserialize_system_time(*started_value));
  fresh.started_at = started_at;
  return fresh;
}

Status validate_exact(const ProviderSessionBindingSnapshot& b, const SessionRef& ref) {
  // Both paths must be absolute text before the resolved comparison. An exact session whose cwd
  // resolves elsewhere than the binding's cwd is refused.
  if (!absolute_path_text(ref.cwd) || !paths_same_resolved(ref.cwd, b.cwd) || !absolute_path_text(ref.native_path)) {
    return AppError("Native session belongs to a different project");
  }
  if (!native_session_id_valid(ref.id)) return AppError("Invalid native session identity");
  return ok_status();
}

Status validate_fresh(const FreshOrigin& fresh) {
  // The counts are checked before the per-path loops, so an oversized inventory is refused without
  // scanning it. After duplicates collapse, 10,000 entries pass and 10,001 fail.
  if (fresh.baseline.size() > kBindingMaxInventory || fresh.baseline_paths.size() > kBindingMaxInventory) {
    return AppError("Provider inventory exceeds binding limit");
  }
  for (const auto& identity : fresh.baseline) {
    if (!absolute_path_text(identity.path)) return AppError("Provider inventory paths must be absolute");
  }
  for (const auto& p : fresh.baseline_paths) {
    if (!absolute_path_text(p)) return AppError("Provider inventory paths must be absolute");
  }
  return ok_status();
}

// Renders a time for the debug strings; for example, secs 5 and nanos 7 give "SystemTime { tv_sec:
// 5, tv_nsec: 7 }".
std::string time_debug(const SessionTime& t) {
  return fmt::format("SystemTime {{ tv_sec: {}, tv_nsec: {} }}", t.secs, t.nanos);
}


std::string origin_debug(const BindingOrigin& origin) {
  if (const auto* exact = std::get_if<ExactOrigin>(&origin)) {
    const SessionRef& r = exact->session;
    return fmt::format("Exact(SessionRef {{ id: {}, cwd: {}, updated_at: {}, title: {}, native_path: {} }})",
                       debug_quoted(r.id), debug_quoted(r.cwd.native()), time_debug(r.updated_at),
                       r.title ? "Some(" + debug_quoted(*r.title) + ")" : std::string("None"),
                       debug_quoted(r.native_path.native()));
  }
  if (const auto* untracked = std::get_if<UntrackedOrigin>(&origin)) {
    return "Untracked(" + debug_quoted(untracked->diagnostic) + ")";
  }
  // Neither other alternative matched, so the variant holds FreshOrigin and std::get cannot throw
  // here.
  const auto& fresh = std::get<FreshOrigin>(origin);
  std::vector<std::string> ids;
  for (const auto& i : fresh.baseline)
    ids.push_back(fmt::format("Identity {{ id: {}, path: {} }}", debug_quoted(i.id), debug_quoted(i.path.native())));
  std::vector<std::string> paths;
  for (const auto& p : fresh.baseline_paths) paths.push_back(debug_quoted(p.native()));
  return fmt::format("Fresh {{ baseline: {{{}}}, baseline_paths: {{{}}}, started_at: {} }}", fmt::join(ids, ", "),
                     fmt::join(paths, ", "), time_debug(fresh.started_at));
}

}  // namespace

// --- Writers -------------------------------------------------------------------

void system_time_write_json(JsonWriter& out, const SessionTime& time) {
  // A negative time fails the writer, but the object is still emitted with its seconds clamped to
  // 0, so the nesting stays balanced after the failure.
  if (time.secs < 0) out.fail(AppError("SystemTime must be later than UNIX_EPOCH"));
  out.begin_object();
  out.member("secs_since_epoch", static_cast<uint64_t>(std::max<int64_t>(time.secs, 0)));
  out.member("nanos_since_epoch", time.nanos);
  out.end_object();
}

void binding_write_json(JsonWriter& out, const ProviderSessionBindingSnapshot& b) {
  out.begin_object();
  out.member("token", b.token);
  out.member("agent", agent_kind_name(b.agent));
  out.key("binaryPath");
  write_path_value(out, b.binary_path);
  out.key("configDir");
  write_path_value(out, b.config_dir);
  out.member("version", b.version);
  out.key("cwd");
  write_path_value(out, b.cwd);
  out.key("closedAt");
  // An absent closed_at is written as an explicit null rather than omitted.
  if (b.closed_at) {
    system_time_write_json(out, *b.closed_at);
  } else {
    out.null();
  }
  // The origin becomes an object with one key naming the alternative, the shape deserialize_origin
  // requires.
  out.key("origin").begin_object();
  if (const auto* exact = std::get_if<ExactOrigin>(&b.origin)) {
    out.key("Exact");
    write_session_ref(out, exact->session);
  } else if (const auto* untracked = std::get_if<UntrackedOrigin>(&b.origin)) {
    out.member("Untracked", untracked->diagnostic);
  } else {
    const auto& fresh = std::get<FreshOrigin>(b.origin);
    out.key("Fresh").begin_object();
    out.key("baseline").begin_array();
    for (const auto& identity : fresh.baseline) {
      out.begin_object().member("id", identity.id).key("path");
      write_path_value(out, identity.path);
      out.end_object();
    }
    out.end_array();
    out.key("baseline_paths").begin_array();
    for (const auto& p : fresh.baseline_paths) write_path_value(out, p);
    out.end_array();
    out.key("started_at");
    system_time_write_json(out, fresh.started_at);
    out.end_object();
  }
  // The first call closes the origin object and the second closes the binding; the Fresh branch
  // has already closed its own inner object.
  out.end_object();
  out.end_object();
}

void binding_write_json_opt(JsonWriter& out, std::string_view key,
                            const std::optional<ProviderSessionBindingSnapshot>& binding) {
  out.key(key);
  if (binding) {
    binding_write_json(out, *binding);
  } else {
    out.null();
  }
}

// --- Readers -------------------------------------------------------------------

Result<SessionTime> deserialize_system_time(const json& value) {
  QH_TRY_ASSIGN(r, ObjectReader::open(value, "struct SystemTime"));
  QH_TRY_STATUS(daemon_json::refuse_unknown(value, kTimeFields));
  QH_TRY_ASSIGN(secs, r.required<uint64_t>("secs_since_epoch"));
  QH_TRY_ASSIGN(nanos, r.required<uint32_t>("nanos_since_epoch"));
  // Nanoseconds of one second or more carry into seconds: secs 10 with nanos 2,500,000,000 gives
  // 12 seconds and 500,000,000 nanoseconds.
  const uint64_t carry = nanos / kNanosPerSec;
  // The addition is checked for overflow before it happens. Afterwards the sum must still fit a
  // signed 64-bit count, the type SessionTime stores.
  if (secs > std::numeric_limits<uint64_t>::max() - carry) return AppError("overflow deserializing SystemTime");
  secs += carry;
  if (secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return AppError("overflow deserializing SystemTime epoch offset");
  }
  return SessionTime{static_cast<int64_t>(secs), static_cast<uint32_t>(nanos % kNanosPerSec)};
}

Result<BindingOrigin> deserialize_origin(const json& value) {
  if (!value.is_object()) return json_invalid_type(value, "string or map");
  // There must be exactly one key, so both {} and an object holding both "Exact" and "Fresh" fail
  // here.
  if (value.size() != 1) return AppError("invalid value: map, expected map with a single key");
  const auto& [name, content] = *value.get_ref<const json::object_t&>().begin();
  QH_TRY_ASSIGN(index, daemon_json::variant_index(name, kOriginVariants));
  if (index == 0) {
    QH_TRY_ASSIGN(ref, read_session_ref_member(content));
    return BindingOrigin(ExactOrigin{std::move(ref)});
  }
  if (index == 1) {
    // Untracked carries a bare string, not an object.
    QH_TRY_ASSIGN(diagnostic, json_get<std::string>(content));
    return BindingOrigin(UntrackedOrigin{std::move(diagnostic)});
  }
  QH_TRY_ASSIGN(fresh, read_fresh(content));
  return BindingOrigin(std::move(fresh));
}

Result<ProviderSessionBindingSnapshot> deserialize_provider_binding(const json& value) {
  QH_TRY_ASSIGN(r, ObjectReader::open(value, "struct ProviderSessionBindingSnapshot"));
  // Unknown keys are refused before any member is read, so a stray key fails even when the
  // required members are valid.
  QH_TRY_STATUS(daemon_json::refuse_unknown(value, kBindingFields));
  ProviderSessionBindingSnapshot b;
  QH_TRY_ASSIGN(token, r.required<std::string>("token"));
  QH_TRY_ASSIGN(agent_text, r.required<std::string>("agent"));
  QH_TRY_ASSIGN(agent, agent_kind_visit_name(agent_text));
  QH_TRY_ASSIGN(binary_path, r.required<std::string>("binaryPath"));
  QH_TRY_ASSIGN(config_dir, r.required<std::string>("configDir"));
  QH_TRY_ASSIGN(version, r.required<std::string>("version"));
  QH_TRY_ASSIGN(cwd, r.required<std::string>("cwd"));
  // closedAt is optional; when it is present it goes through the time reader and its overflow
  // checks.
  if (const json* closed = r.optional_value("closedAt")) {
    QH_TRY_ASSIGN(closed_at, deserialize_system_time(*closed));
    b.closed_at = closed_at;
  }
  QH_TRY_ASSIGN(origin_value, r.required_value("origin"));
  // The origin is read last, so errors in the simpler members are reported before any origin
  // error.
  QH_TRY_ASSIGN(origin, deserialize_origin(*origin_value));
  b.token = std::move(token);
  b.agent = agent;
  b.binary_path = std::move(binary_path);
  b.config_dir = std::move(config_dir);
  b.version = std::move(version);
  b.cwd = std::move(cwd);
  b.origin = std::move(origin);
  return b;
}

// --- Checks --------------------------------------------------------------------

Result<ProviderSessionBindingSnapshot> validate_provider_binding(const ProviderSessionBindingSnapshot& binding) {
  // The token must parse as a UUID. The parsed form replaces the sent text in the returned copy,
  // so every accepted token leaves here in one canonical spelling.
  auto token = uuid_parse(binding.token);
  if (!token.ok()) return std::move(token).error().context("Invalid provider binding token");
  if (!absolute_path_text(binding.cwd) || !absolute_path_text(binding.binary_path) ||
      !absolute_path_text(binding.config_dir)) {
    return AppError("Provider binding paths must be absolute");
  }
  // 4,096 bytes pass and 4,097 fail; the diagnostic limit below works the same way at 16,384.
  if (binding.version.size() > kBindingMaxVersionBytes) return AppError("Provider version is too long");
  if (const auto* exact = std::get_if<ExactOrigin>(&binding.origin)) {
    QH_TRY_STATUS(validate_exact(binding, exact->session));
  } else if (const auto* untracked = std::get_if<UntrackedOrigin>(&binding.origin)) {
    if (untracked->diagnostic.size() > kBindingMaxDiagnosticBytes) {
      return AppError("Provider inventory diagnostic is too long");
    }
  } else {
    QH_TRY_STATUS(validate_fresh(std::get<FreshOrigin>(binding.origin)));
  }
  // The input is left unchanged; only the returned copy carries the canonical token.
  ProviderSessionBindingSnapshot validated = binding;
  validated.token = std::move(token).value();
  return validated;
}

bool absolute_path_text(const std::filesystem::path& p) {
  const std::string& text = p.native();
  // This checks the text only: "/tmp" passes, while "tmp" and "" fail. Nothing is resolved or
  // looked up on disk.
  return !text.empty() && text.front() == '/' && text.find('\0') == std::string::npos;
}

bool native_session_id_valid(std::string_view id) {
  // An empty id fails, as does one of 4,097 bytes. "-x" fails on its first byte, and
  // has_control_code enforces the character rule.
  return !id.empty() && id.size() <= kNativeIdMaxBytes && id.front() != '-' && !has_control_code(id);
}

std::optional<NativeTaskSession> clone_native_task_session(
    const std::optional<ProviderSessionBindingSnapshot>& binding) {
  if (!binding) return std::nullopt;
  const auto* exact = std::get_if<ExactOrigin>(&binding->origin);
  // Fresh and Untracked bindings name no native session, so they give nothing.
  if (exact == nullptr) return std::nullopt;
  return NativeTaskSession{binding->agent, exact->session.id, exact->session.cwd, exact->session.native_path};
}

std::string binding_debug(const ProviderSessionBindingSnapshot& b) {
  // Optional members are rendered as Some(...) or None, and strings and paths through
  // debug_quoted.
  return fmt::format(
      "ProviderSessionBindingSnapshot {{ token: {}, agent: {}, binary_path: {}, config_dir: {}, version: {}, "
      "cwd: {}, closed_at: {}, origin: {} }}",
      debug_quoted(b.token), agent_kind_debug_name(b.agent), debug_quoted(b.binary_path.native()), debug_quoted(b.config_dir.native()),
      debug_quoted(b.version), debug_quoted(b.cwd.native()),
      b.closed_at ? "Some(" + time_debug(*b.closed_at) + ")" : std::string("None"), origin_debug(b.origin));
}

}  // namespace qh
