#pragma once
// A tenant's grants of repositories and providers: which enrolled
// repositories and which agents its keys may use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mcp_server/auth/auth_store.h"

namespace qh {

// Repository grants (`repo_grants`, column `repo`) or provider grants
// (`provider_grants`, column `provider`).
enum class GrantKind : uint8_t { Repo, Provider };

// "repo" or "provider": the admin subcommand and the start of its audit
// events ("repo_grant", "provider_revoke", ...).
std::string_view grant_kind_name(GrantKind kind);

struct GrantRow {
  std::string tenant_id;
  std::string target;  // owner/name, or an agent's lower-case name
  int64_t granted_at_ms = 0;
  std::string granted_by;
  bool operator==(const GrantRow&) const = default;
};

// Trimmed and lower-cased "owner/name", each part 1-100 characters of a-z,
// 0-9, ".", "_" and "-", neither "." nor ".."; else "repository must be
// owner/name".
Result<std::string> parse_repository_name(std::string_view text);
// The agent's lower-case name for a provider as people type it (aliases,
// any case); the agent parser's error otherwise.
Result<std::string> provider_canonical_name(std::string_view text);
// The target normalised as its kind wants it.
Result<std::string> grant_target_normalize(GrantKind kind, std::string_view target);

// Normalises the target, checks that the tenant exists ("no tenant {}"; a
// disabled one may still be granted) and records the grant unless it is
// there already (then the first time and grantor stay). The row of this
// call: tenant as given, normalised target, now, "local-operator".
Result<GrantRow> auth_store_grant(const AuthStore& store, GrantKind kind, std::string_view tenant,
                                  std::string_view target);
// Normalises the target and removes the grant; "{tenant} has no grant for
// {target}" when there was none.
Status auth_store_revoke_grant(const AuthStore& store, GrantKind kind, std::string_view tenant,
                               std::string_view target);
// One tenant's grants of the kind, or every tenant's, ordered by tenant,
// then target. The store's error unchanged.
Result<std::vector<GrantRow>> auth_store_list_grants(const AuthStore& store, GrantKind kind,
                                                     const std::optional<std::string>& tenant);

// Whether the query (the tenant as ?1, the key as ?2) finds a row; the
// database's error otherwise.
Result<bool> auth_store_grant_exists(const AuthStore& store, std::string_view query, std::string_view tenant,
                                     std::string_view key);

// Whether the tenant may use the repository: "local" always; otherwise a
// name that does not parse is not granted, and a parsed one is looked up.
Result<bool> repo_grant_check(const AuthStore& store, std::string_view tenant, std::string_view repo);
// Whether the tenant may use the provider: "local" always; otherwise a name
// that does not parse is not granted, and its agent's name is looked up.
Result<bool> provider_grant_check(const AuthStore& store, std::string_view tenant, std::string_view provider);

}  // namespace qh
