#pragma once
// The vocabulary of MCP permissions: the sixteen granular scopes in their
// fixed order, the five scope groups, the three API key kinds, the text forms
// in which the authentication store keeps them, and the grammars of the
// command line (`admin key create --scope`, `mcp --scope`).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/hash.h"
#include "mcp_server/auth/tool_class.h"

namespace qh {

// One granular scope; its value is its index, which is the sort order of
// every scope list.
enum class Scope : uint8_t {
  JobsRead = 0,
  JobsCreate = 1,
  JobsCancel = 2,
  JobsRetry = 3,
  JobsHandoff = 4,
  EvidenceRead = 5,
  PullRequestsRead = 6,
  RepositoriesRead = 7,
  RepositoriesManage = 8,
  ProvidersRead = 9,
  ProvidersManage = 10,
  Admin = 11,
  DesktopRead = 12,
  DesktopWrite = 13,
  DesktopApprove = 14,
  DesktopExecute = 15,
};
inline constexpr size_t kScopeCount = 16;

// "jobs:read" ... "desktop:execute", indexed by scope.
extern const std::string_view kScopeNames[kScopeCount];

std::string_view scope_name(Scope scope);
// Exact, case-sensitive; anything else names the text and the sixteen names.
Result<Scope> scope_from_name(std::string_view name);
// The sixteen names in index order joined by ", ".
std::string scope_names_joined();
// A list's names joined by "," without blanks (empty for an empty list).
std::string scope_list_display(std::span<const Scope> scopes);

// The scopes column of `api_keys`: a compact JSON array of the names in the
// list's order.
std::string scopes_to_column(std::span<const Scope> scopes);
// A stored scopes text back into its list, in stored order; anything but an
// array of scope names is "corrupt key scopes" with the reader's message as
// its cause.
Result<std::vector<Scope>> scopes_from_column(std::string_view text);

// The scopes a group word stands for, in the group's order: read, write,
// approve, execute or admin, trimmed and read without regard to ASCII case.
// Any other word (broker included) gives nothing.
std::optional<std::vector<Scope>> scope_bundle(std::string_view word);

// `admin key create --scope` values: each split at ",", pieces trimmed (empty
// ones skipped) and lower-cased, each a scope name or a group word. Sorted by
// index without repeats. A bad piece: "unknown scope {}; expected read,
// write, approve, admin, execute or one of {}" with the trimmed piece as
// typed and the sixteen names.
Result<std::vector<Scope>> parse_scope_list(const std::vector<std::string>& values);

enum class KeyKind : uint8_t { Operator = 0, Tenant = 1, Machine = 2 };

// "operator", "tenant", "machine": the stored full names.
std::string_view key_kind_name(KeyKind kind);
// "op", "tn", "mc": the codes inside a key text.
std::string_view key_kind_code(KeyKind kind);
// Trimmed, ASCII case folded: op/operator, tn/tenant, mc/machine; anything
// else (an empty text too) is nothing.
std::optional<KeyKind> key_kind_parse(std::string_view text);
// A stored kind: key_kind_parse, or "corrupt key kind {}" naming the text.
Result<KeyKind> key_kind_from_column(std::string_view text);

// Whether two digests are equal, every byte compared whatever the first
// difference, so the time taken tells nothing about where they differ.
bool digest_equal_constant_time(const Sha256& a, const Sha256& b);

// What an MCP client is granted: the roles (tool classes) and extra
// granular scopes its `--scope` values name, each in order of first
// appearance without repeats.
struct ClientScopes {
  std::vector<ToolClass> classes;
  std::vector<Scope> scopes;
  bool operator==(const ClientScopes&) const = default;
};

// `mcp --scope` values. None at all: the roles read and write. Otherwise each
// value split at ",", pieces trimmed (empty ones skipped) and lower-cased:
// read, write, approve, admin and execute add their role (admin is always
// the role here), a scope name adds that scope. Any other piece:
// "unknown scope {}; expected read, write, approve, admin, execute or a
// granular scope such as jobs:read" with the piece as written, blanks
// included.
Result<ClientScopes> parse_client_scopes(const std::vector<std::string>& values);
// The broker role alone: the scopes of a headless permission-prompt run.
ClientScopes broker_client_scopes();
// The granular scopes of the roles (through scope_bundle; broker gives
// none) and the extra scopes, ascending without repeats.
std::vector<Scope> expand_role_scopes(std::span<const ToolClass> roles, std::span<const Scope> extra);

}  // namespace qh
