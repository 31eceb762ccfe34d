/*
 * Manages each tenant's grants of repositories and providers, kept in two tables of the same shape
 * that differ only in table and target column names. grant_table maps a GrantKind to those names
 * and a matching field list, so grant, revoke and list each share one code path. Table and column
 * names are formatted into the SQL, while tenant and target are bound as parameters. Targets are
 * normalised before any write or lookup, so rows written here hold the canonical form. The check
 * functions let the local tenant through without a lookup.
 */
#include "mcp_server/auth/grants.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "adapters/agent_kind.h"
#include "core/clock.h"
#include "core/text.h"
#include "mcp_server/auth/tenants.h"
#include "store/row_fields.h"

namespace qh {

namespace {

// Named char arrays with linkage let the column names serve as template arguments to
// kGrantColumns, which gives one field list per table.
constexpr char kRepoColumn[] = "repo";
constexpr char kProviderColumn[] = "provider";

// The grants of each kind have their own table, whose target column is
// named after the kind.
template <const char* Target>
constexpr RowField<GrantRow> kGrantColumns[] = {
    row_field<&GrantRow::tenant_id>("tenant_id"),
    row_field<&GrantRow::target>(Target),
    row_field<&GrantRow::granted_at_ms>("granted_at_ms"),
    row_field<&GrantRow::granted_by>("granted_by"),
};

struct GrantTable {
  std::string_view table;
  std::string_view column;
  std::span<const RowField<GrantRow>> fields;
};

// Any kind other than Repo selects the provider table.
GrantTable grant_table(GrantKind kind) {
  return kind == GrantKind::Repo ? GrantTable{"repo_grants", kRepoColumn, kGrantColumns<kRepoColumn>}
                                 : GrantTable{"provider_grants", kProviderColumn, kGrantColumns<kProviderColumn>};
}

}  // namespace

std::string_view grant_kind_name(GrantKind kind) { return kind == GrantKind::Repo ? "repo" : "provider"; }

Result<std::string> parse_repository_name(std::string_view text) {
  // Trimmed and lower-cased before the check, so " Acme/Widget " is stored as "acme/widget".
  const std::string lowered = ascii_lower(trim(text));
  // Only the first slash splits the text. For "a/b/c" the name part is "b/c", which
  // is_repository_name_part then judges.
  const size_t slash = lowered.find('/');
  const auto part_ok = [](std::string_view part) { return is_repository_name_part(part) && part != "." && part != ".."; };
  if (slash == std::string::npos || !part_ok(std::string_view(lowered).substr(0, slash)) ||
      !part_ok(std::string_view(lowered).substr(slash + 1))) {
    return AppError("repository must be owner/name");
  }
  return lowered;
}

Result<std::string> provider_canonical_name(std::string_view text) {
  QH_TRY_ASSIGN(kind, agent_kind_parse(trim(text)));
  return std::string(agent_kind_name(kind));
}

Result<std::string> grant_target_normalize(GrantKind kind, std::string_view target) {
  return kind == GrantKind::Repo ? parse_repository_name(target) : provider_canonical_name(target);
}

Result<GrantRow> auth_store_grant(const AuthStore& store, GrantKind kind, std::string_view tenant,
                                  std::string_view target) {
  QH_TRY_ASSIGN(normalized, grant_target_normalize(kind, target));
  // Checked after normalising, so a malformed target is refused before the tenant lookup. The
  // tenant string itself is stored exactly as given.
  QH_TRY_STATUS(auth_store_get_tenant(store, tenant));
  const GrantTable t = grant_table(kind);
  const int64_t now = std::max<int64_t>(clock_now_ms(), 0);
  // The (tenant_id, target) primary key is what makes INSERT OR IGNORE skip a repeated grant.
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         fmt::format("INSERT OR IGNORE INTO {}(tenant_id, {}, granted_at_ms, "
                                                     "granted_by) VALUES(?1,?2,?3,?4)",
                                                     t.table, t.column)));
  QH_TRY_STATUS(stmt.bind(tenant, normalized, now, kLocalOperator));
  QH_TRY_STATUS(stmt.run());
  return GrantRow{std::string(tenant), std::move(normalized), now, std::string(kLocalOperator)};
}

Status auth_store_revoke_grant(const AuthStore& store, GrantKind kind, std::string_view tenant,
                               std::string_view target) {
  // Normalising here lets "Acme/Widget" revoke the grant stored as "acme/widget".
  QH_TRY_ASSIGN(normalized, grant_target_normalize(kind, target));
  const GrantTable t = grant_table(kind);
  QH_TRY_ASSIGN(stmt, Statement::prepare(
                          store.get(), fmt::format("DELETE FROM {} WHERE tenant_id=?1 AND {}=?2", t.table, t.column)));
  QH_TRY_STATUS(stmt.bind(tenant, normalized));
  QH_TRY_STATUS(stmt.run());
  // The composite primary key allows at most one matching row, so any count other than 1 means
  // nothing was removed. An unknown tenant gets this same message, because the tenant is not
  // looked up first.
  if (sqlite_changes(store.get()) != 1) return AppError(fmt::format("{} has no grant for {}", tenant, normalized));
  return ok_status();
}

Result<std::vector<GrantRow>> auth_store_list_grants(const AuthStore& store, GrantKind kind,
                                                     const std::optional<std::string>& tenant) {
  const GrantTable t = grant_table(kind);
  // An empty tenant makes ?1 IS NULL true, so the query lists every tenant's grants.
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), row_select(t.fields, fmt::format("FROM {0} WHERE ?1 IS NULL OR "
                                                                                      "tenant_id=?1 ORDER BY "
                                                                                      "tenant_id, {1}",
                                                                                      t.table, t.column))));
  QH_TRY_STATUS(stmt.bind(tenant));
  return row_read_all(stmt, t.fields);
}

Result<bool> auth_store_grant_exists(const AuthStore& store, std::string_view query, std::string_view tenant,
                                     std::string_view key) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), query));
  QH_TRY_STATUS(stmt.bind(tenant, key));
  QH_TRY_ASSIGN(row, stmt.step());
  // Whether step produced a row is the whole answer; the row's value is never read.
  return row;
}

Result<bool> repo_grant_check(const AuthStore& store, std::string_view tenant, std::string_view repo) {
  if (tenant == kLocalTenant) return true;
  auto name = parse_repository_name(repo);
  if (!name.ok()) return false;
  // Looks up the normalised name, the same form auth_store_grant stored.
  return auth_store_grant_exists(store, "SELECT 1 FROM repo_grants WHERE tenant_id=?1 AND repo=?2", tenant, *name);
}

Result<bool> provider_grant_check(const AuthStore& store, std::string_view tenant, std::string_view provider) {
  if (tenant == kLocalTenant) return true;
  // A provider as typed is resolved to the agent's canonical name first, the form auth_store_grant
  // stored.
  auto name = provider_canonical_name(provider);
  if (!name.ok()) return false;
  return auth_store_grant_exists(store, "SELECT 1 FROM provider_grants WHERE tenant_id=?1 AND provider=?2", tenant,
                                 *name);
}

}  // namespace qh
