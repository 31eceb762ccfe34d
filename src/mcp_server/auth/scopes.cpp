/*
 * Maps scopes, key kinds and tool classes to and from their text forms, and expands role words
 * into scope groups. Each name table is indexed by enum value, so enum order and table order must
 * agree. Command-line input is split at commas by for_each_scope_piece. parse_scope_list turns
 * that input into a sorted, deduplicated scope set for keys, while parse_client_scopes keeps roles
 * and granular scopes apart in first-seen order. Stored scopes travel as a JSON array of names,
 * written by scopes_to_column and read back strictly by scopes_from_column.
 */
#include "mcp_server/auth/scopes.h"

#include <openssl/crypto.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "json/strict_reader.h"

namespace qh {

// Stored key scopes hold these strings, so renaming one makes existing rows fail to decode.
const std::string_view kScopeNames[kScopeCount] = {
    "jobs:read",         "jobs:create",     "jobs:cancel",      "jobs:retry",         "jobs:handoff",
    "evidence:read",     "pull_requests:read", "repositories:read", "repositories:manage", "providers:read",
    "providers:manage",  "admin",           "desktop:read",     "desktop:write",      "desktop:approve",
    "desktop:execute",
};

namespace {

constexpr std::string_view kKeyKindNames[] = {"operator", "tenant", "machine"};
// The codes appear in key text after the "qhk_" prefix, and key_kind_parse accepts either a code
// or a name.
constexpr std::string_view kKeyKindCodes[] = {"op", "tn", "mc"};

using S = Scope;
constexpr Scope kReadGroup[] = {S::JobsRead,      S::EvidenceRead,  S::PullRequestsRead,
                                S::RepositoriesRead, S::ProvidersRead, S::DesktopRead};
// JobsHandoff belongs to both the write and the execute groups.
constexpr Scope kWriteGroup[] = {S::DesktopWrite, S::JobsHandoff};
constexpr Scope kApproveGroup[] = {S::DesktopApprove};
constexpr Scope kExecuteGroup[] = {S::JobsCreate, S::JobsCancel, S::JobsRetry, S::JobsHandoff, S::DesktopExecute};
constexpr Scope kAdminGroup[] = {S::Admin};

// The group of a role, in the group's order; broker has none.
std::span<const Scope> role_group(ToolClass role) {
  switch (role) {
    case ToolClass::Read: return kReadGroup;
    case ToolClass::Write: return kWriteGroup;
    case ToolClass::Approve: return kApproveGroup;
    case ToolClass::Admin: return kAdminGroup;
    case ToolClass::Execute: return kExecuteGroup;
    case ToolClass::Broker: break;
  }
  // Broker falls through to an empty span, so it expands to no scopes.
  return {};
}

// The role a word names on the command line (no word names broker).
std::optional<ToolClass> role_word(std::string_view lowered) {
  if (lowered == "read") return ToolClass::Read;
  if (lowered == "write") return ToolClass::Write;
  if (lowered == "approve") return ToolClass::Approve;
  if (lowered == "admin") return ToolClass::Admin;
  if (lowered == "execute") return ToolClass::Execute;
  return std::nullopt;
}

std::optional<Scope> scope_named(std::string_view name) {
  for (size_t i = 0; i < kScopeCount; ++i) {
    // An exact comparison: callers that accept any case lower-case first, but scope_from_name does
    // not.
    if (kScopeNames[i] == name) return static_cast<Scope>(i);
  }
  return std::nullopt;
}

// Calls `piece` with each trimmed, non-empty piece of every value split at
// ","; stops at its first error.
template <typename F>
Status for_each_scope_piece(const std::vector<std::string>& values, F&& piece) {
  for (const std::string& value : values) {
    size_t start = 0;
    // Using <= visits the piece after the last comma. "jobs:read, ,admin," yields "jobs:read" and
    // "admin", with the blank and trailing pieces skipped. Pieces reach the callback untrimmed.
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      std::string_view raw(value.data() + start, comma - start);
      if (!trim(raw).empty()) QH_TRY_STATUS(piece(raw));
      // After the last piece, start becomes size + 1, which ends the loop.
      start = comma + 1;
    }
  }
  return ok_status();
}

void sort_unique(std::vector<Scope>& scopes) {
  // Sorting by enum value drops the order the user typed.
  std::sort(scopes.begin(), scopes.end());
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
}

}  // namespace

std::string_view scope_name(Scope scope) { return kScopeNames[static_cast<size_t>(scope)]; }

std::string_view tool_class_name(ToolClass tool_class) {
  // Indexed by ToolClass value; broker sits between admin and execute in this table.
  static constexpr std::string_view kToolClassNames[] = {"read", "write", "approve", "admin", "broker", "execute"};
  return kToolClassNames[static_cast<size_t>(tool_class)];
}

Result<Scope> scope_from_name(std::string_view name) {
  if (auto scope = scope_named(name)) return *scope;
  // On a miss, the error comes from json_unknown_variant given the full name table.
  return json_unknown_variant(name, std::span<const std::string_view>(kScopeNames));
}

std::string scope_names_joined() { return fmt::format("{}", fmt::join(kScopeNames, ", ")); }

std::string scope_list_display(std::span<const Scope> scopes) {
  std::string out;
  for (Scope s : scopes) {
    if (!out.empty()) out.push_back(',');
    out += scope_name(s);
  }
  return out;
}

std::string scopes_to_column(std::span<const Scope> scopes) {
  std::string out = "[";
  for (Scope s : scopes) {
    // Example: {JobsRead, Admin} gives ["jobs:read","admin"]. No scope name holds a quote or
    // backslash, so nothing is escaped.
    if (out.size() > 1) out.push_back(',');
    out += fmt::format("\"{}\"", scope_name(s));
  }
  out.push_back(']');
  return out;
}

Result<std::vector<Scope>> scopes_from_column(std::string_view text) {
  auto decode = [&]() -> Result<std::vector<Scope>> {
    QH_TRY_ASSIGN(value, json_parse_strict(text));
    if (!value.is_array()) return json_invalid_type(value, "a sequence");
    std::vector<Scope> scopes;
    for (const nlohmann::json& item : value) {
      if (!item.is_string()) return json_invalid_type(item, "a string");
      QH_TRY_ASSIGN(scope, scope_from_name(item.get_ref<const std::string&>()));
      scopes.push_back(scope);
    }
    return scopes;
  };
  auto scopes = decode();
  // Any failure, from malformed JSON to an unknown name, is wrapped as "corrupt key scopes". Order
  // and duplicates are kept as stored.
  if (!scopes.ok()) return std::move(scopes).error().context("corrupt key scopes");
  return scopes;
}

std::optional<std::vector<Scope>> scope_bundle(std::string_view word) {
  const std::string lowered = ascii_lower(trim(word));
  const auto role = role_word(lowered);
  if (!role) return std::nullopt;
  const auto group = role_group(*role);
  return std::vector<Scope>(group.begin(), group.end());
}

Result<std::vector<Scope>> parse_scope_list(const std::vector<std::string>& values) {
  std::vector<Scope> scopes;
  QH_TRY_STATUS(for_each_scope_piece(values, [&](std::string_view raw) -> Status {
    const std::string_view piece = trim(raw);
    const std::string lowered = ascii_lower(piece);
    // Exact names are tried before role words. "admin" matches the Admin scope here, which is the
    // same set the admin role gives.
    if (auto scope = scope_named(lowered)) {
      scopes.push_back(*scope);
    } else if (auto group = scope_bundle(lowered)) {
      scopes.insert(scopes.end(), group->begin(), group->end());
    } else {
      return AppError(fmt::format("unknown scope {}; expected read, write, approve, admin, execute or one of {}",
                                  piece, scope_names_joined()));
    }
    return ok_status();
  }));
  // So "read,jobs:read" ends as the six read scopes, each once.
  sort_unique(scopes);
  return scopes;
}

std::string_view key_kind_name(KeyKind kind) { return kKeyKindNames[static_cast<size_t>(kind)]; }
std::string_view key_kind_code(KeyKind kind) { return kKeyKindCodes[static_cast<size_t>(kind)]; }

std::optional<KeyKind> key_kind_parse(std::string_view text) {
  const std::string lowered = ascii_lower(trim(text));
  for (size_t i = 0; i < std::size(kKeyKindNames); ++i) {
    if (lowered == kKeyKindNames[i] || lowered == kKeyKindCodes[i]) return static_cast<KeyKind>(i);
  }
  return std::nullopt;
}

Result<KeyKind> key_kind_from_column(std::string_view text) {
  if (auto kind = key_kind_parse(text)) return *kind;
  return AppError(fmt::format("corrupt key kind {}", text));
}

bool digest_equal_constant_time(const Sha256& a, const Sha256& b) {
  // CRYPTO_memcmp takes time that does not depend on where the digests differ, unlike memcmp.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<ClientScopes> parse_client_scopes(const std::vector<std::string>& values) {
  ClientScopes out;
  // Only an empty vector gets the read and write defaults. Values made only of blank pieces give
  // empty classes and scopes.
  if (values.empty()) {
    out.classes = {ToolClass::Read, ToolClass::Write};
    return out;
  }
  QH_TRY_STATUS(for_each_scope_piece(values, [&](std::string_view raw) -> Status {
    const std::string lowered = ascii_lower(trim(raw));
    // Role words are tried first here, so "admin" becomes the Admin class rather than the Admin
    // scope. Duplicates are skipped and first-seen order is kept, with no sort.
    if (auto role = role_word(lowered)) {
      if (std::find(out.classes.begin(), out.classes.end(), *role) == out.classes.end()) out.classes.push_back(*role);
    } else if (auto scope = scope_named(lowered)) {
      if (std::find(out.scopes.begin(), out.scopes.end(), *scope) == out.scopes.end()) out.scopes.push_back(*scope);
    } else {
      return AppError(fmt::format(
          "unknown scope {}; expected read, write, approve, admin, execute or a granular scope such as jobs:read",
          raw));
    }
    return ok_status();
  }));
  return out;
}

// role_word never yields Broker, so parse_client_scopes cannot produce this class.
ClientScopes broker_client_scopes() { return ClientScopes{{ToolClass::Broker}, {}}; }

// Example: roles {Read, Write} give the six read scopes plus desktop:write and jobs:handoff, eight
// in all once sorted. Broker contributes nothing.
std::vector<Scope> expand_role_scopes(std::span<const ToolClass> roles, std::span<const Scope> extra) {
  std::vector<Scope> scopes;
  for (ToolClass role : roles) {
    const auto group = role_group(role);
    scopes.insert(scopes.end(), group.begin(), group.end());
  }
  scopes.insert(scopes.end(), extra.begin(), extra.end());
  sort_unique(scopes);
  return scopes;
}

}  // namespace qh
