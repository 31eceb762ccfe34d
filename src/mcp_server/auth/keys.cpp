/*
 * Creates, rotates, revokes, lists and counts API keys in the api_keys table.
 * auth_store_insert_key holds the work that creation and rotation share: it validates the tenant,
 * scopes, label and expiry, draws a random public id and secret, and stores only a digest of the
 * secret. Create and rotate wrap it in an immediate transaction. Revocation is a conditional
 * update that sets revoked_at_ms only on a still-active row, and the changed-row count tells the
 * caller whether this call did it.
 */
#include "mcp_server/auth/keys.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/clock.h"
#include "mcp_server/auth/tenants.h"
#include "store/row_fields.h"
#include "store/transaction.h"

namespace qh {

namespace {

// The field order follows the SELECT that row_select builds. kind and scopes pass through the
// column decoders, so a stored value that does not parse surfaces as an error on read.
// secret_sha256 and rotated_from are not selected.
constexpr RowField<ApiKeyRecord> kKeyColumns[] = {
    row_field<&ApiKeyRecord::public_id>("public_id"),
    row_field<&ApiKeyRecord::tenant_id>("tenant_id"),
    row_field<RowText<key_kind_from_column>, &ApiKeyRecord::kind>("kind"),
    row_field<&ApiKeyRecord::label>("label"),
    row_field<RowText<scopes_from_column>, &ApiKeyRecord::scopes>("scopes"),
    row_field<&ApiKeyRecord::created_at_ms>("created_at_ms"),
    row_field<&ApiKeyRecord::expires_at_ms>("expires_at_ms"),
    row_field<&ApiKeyRecord::revoked_at_ms>("revoked_at_ms"),
    row_field<&ApiKeyRecord::last_used_at_ms>("last_used_at_ms"),
};

int64_t now_ms_not_negative() { return std::max<int64_t>(clock_now_ms(), 0); }

// What a key of this kind and tenant may not hold.
Status check_key_scopes(KeyKind kind, std::string_view tenant, const std::vector<Scope>& scopes) {
  if (scopes.empty()) return AppError("a key needs at least one scope");
  // Operator keys skip the scope restrictions below but must belong to the local tenant.
  if (kind == KeyKind::Operator) {
    if (tenant != kLocalTenant) return AppError("operator keys belong to the local owner tenant");
    return ok_status();
  }
  for (Scope s : scopes) {
    // This check runs before the desktop check, so a non-local key holding both admin and
    // desktop:read is refused over admin first.
    if (s == Scope::RepositoriesManage || s == Scope::ProvidersManage || s == Scope::Admin) {
      return AppError(
          fmt::format("{} keys cannot hold {}; use an operator key", key_kind_name(kind), scope_name(s)));
    }
  }
  if (tenant != kLocalTenant) {
    std::optional<Scope> desktop;
    for (Scope s : scopes) {
      // Picks the lowest desktop scope by enum value, which relies on DesktopRead through
      // DesktopExecute staying contiguous. For {desktop:execute, desktop:write} the message names
      // desktop:write.
      if (s >= Scope::DesktopRead && s <= Scope::DesktopExecute && (!desktop || s < *desktop)) desktop = s;
    }
    if (desktop) {
      return AppError(
          fmt::format("{} acts on the owner's machine and is only for local-tenant keys", scope_name(*desktop)));
    }
  }
  return ok_status();
}

Result<std::string> draw_hex(RandomSource random, size_t n) {
  auto bytes = random(n);
  // A short read is handled like a failure, so fewer than n bytes never becomes a shorter id or
  // secret.
  if (!bytes.ok() || bytes->size() != n) {
    AppError error = bytes.ok() ? AppError("short read") : std::move(bytes).error();
    return std::move(error).context("the operating system random number generator is unavailable");
  }
  return hex_lower(*bytes);
}

// Revokes the key if it is still active; whether a row changed.
Result<bool> revoke_if_active(const AuthStore& store, std::string_view public_id, int64_t now) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(
                          store.get(), "UPDATE api_keys SET revoked_at_ms=?2 WHERE public_id=?1 AND revoked_at_ms IS NULL"));
  QH_TRY_STATUS(stmt.bind(public_id, now));
  QH_TRY_STATUS(stmt.run());
  // Because of the revoked_at_ms IS NULL condition, only one of two competing revocations changes
  // the row.
  return sqlite_changes(store.get()) == 1;
}

AppError no_active_key(std::string_view public_id) { return AppError(fmt::format("no active key {}", public_id)); }

}  // namespace

Sha256 api_key_secret_digest(std::string_view secret_hex) { return sha256_digest(secret_hex); }

Result<CreatedKey> auth_store_insert_key(const AuthStore& store, const NewKeyRequest& request,
                                         const std::optional<std::string>& rotated_from, RandomSource random) {
  {
    // Kept in its own block so the tenant statement goes out of scope before the insert statement
    // is prepared.
    QH_TRY_ASSIGN(tenant, Statement::prepare(store.get(), "SELECT disabled_at_ms FROM tenants WHERE id=?1"));
    QH_TRY_STATUS(tenant.bind(request.tenant_id));
    QH_TRY_ASSIGN(found, tenant.step());
    if (!found) return AppError(fmt::format("no tenant {}", request.tenant_id));
    if (!tenant.column_is_null(0)) return AppError(fmt::format("tenant {} is disabled", request.tenant_id));
  }
  QH_TRY_STATUS(check_key_scopes(request.kind, request.tenant_id, request.scopes));
  QH_TRY_ASSIGN(label, validate_short_text(request.label, "key label"));
  const int64_t now = now_ms_not_negative();
  // All checks run before the random draws, so a refused request uses no randomness. An expiry
  // equal to now is refused.
  if (request.expires_at_ms && *request.expires_at_ms <= now) return AppError("key expiry must be in the future");

  QH_TRY_ASSIGN(public_id, draw_hex(random, kApiKeyPublicIdBytes));
  QH_TRY_ASSIGN(secret, draw_hex(random, kApiKeySecretBytes));
  // Length: "qhk" (3) + "_" + code (2) + "_" + id (12) + "_" + secret (64) = 84, which is
  // kApiKeyTextSize.
  std::string key_text = fmt::format("{}_{}_{}_{}", kApiKeyPrefix, key_kind_code(request.kind), public_id, secret);
  // The 32-byte digest becomes 64 lower-case hex digits for the secret_sha256 column.
  const std::string digest = hex_lower(std::string_view(
      reinterpret_cast<const char*>(api_key_secret_digest(secret).data()), sizeof(Sha256)));
  // Overwrites this copy of the secret once its digest exists; key_text still holds the secret for
  // the caller.
  std::fill(secret.begin(), secret.end(), '\0');

  // A plain INSERT, so a public id that collides with an existing row fails on the primary key
  // rather than replacing it.
  QH_TRY_ASSIGN(insert, Statement::prepare(store.get(),
                                           "INSERT INTO api_keys(public_id, tenant_id, kind, label, secret_sha256, "
                                           "scopes, created_at_ms, expires_at_ms, rotated_from) "
                                           "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)"));
  QH_TRY_STATUS(insert.bind(public_id, request.tenant_id, key_kind_name(request.kind), label, digest,
                            scopes_to_column(request.scopes), now, request.expires_at_ms, rotated_from));
  QH_TRY_STATUS(insert.run());

  CreatedKey created;
  created.record.public_id = std::move(public_id);
  created.record.tenant_id = request.tenant_id;
  created.record.kind = request.kind;
  created.record.label = std::move(label);
  created.record.scopes = request.scopes;
  created.record.created_at_ms = now;
  created.record.expires_at_ms = request.expires_at_ms;
  created.key_text = std::move(key_text);
  return created;
}

Result<CreatedKey> auth_store_create_key(const AuthStore& store, const NewKeyRequest& request, RandomSource random) {
  // The transaction is taken before the tenant check, so the tenant's state cannot change between
  // that check and the insert.
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(store.get()));
  QH_TRY_ASSIGN(created, auth_store_insert_key(store, request, std::nullopt, random));
  QH_TRY_STATUS(tx.commit());
  return created;
}

Result<std::optional<ApiKeyRecord>> auth_store_get_key(const AuthStore& store, std::string_view public_id) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), row_select(kKeyColumns, "FROM api_keys WHERE public_id=?1")));
  QH_TRY_STATUS(stmt.bind(public_id));
  return row_read_next(stmt, kKeyColumns);
}

Result<std::vector<ApiKeyRecord>> auth_store_list_keys(const AuthStore& store,
                                                       const std::optional<std::string>& tenant) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), row_select(kKeyColumns, "FROM api_keys WHERE ?1 IS NULL OR "
                                                                             "tenant_id=?1 ORDER BY created_at_ms, "
                                                                             "public_id")));
  QH_TRY_STATUS(stmt.bind(tenant));
  return row_read_all(stmt, kKeyColumns);
}

// Runs without an explicit transaction. The reread returns the stored row, including the new
// revoked_at_ms.
Result<ApiKeyRecord> auth_store_revoke_key(const AuthStore& store, std::string_view public_id) {
  QH_TRY_ASSIGN(revoked, revoke_if_active(store, public_id, now_ms_not_negative()));
  if (!revoked) return no_active_key(public_id);
  QH_TRY_ASSIGN(key, auth_store_get_key(store, public_id));
  if (!key) return AppError("revoked key vanished");
  return std::move(*key);
}

Result<CreatedKey> auth_store_rotate_key(const AuthStore& store, std::string_view public_id,
                                         std::optional<int64_t> expires_at_ms, RandomSource random) {
  // This first read refuses absent or revoked keys without taking the write lock. It also supplies
  // the tenant, kind, label and scopes that the successor copies.
  QH_TRY_ASSIGN(old, auth_store_get_key(store, public_id));
  if (!old || old->revoked_at_ms) return no_active_key(public_id);
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(store.get()));
  // Another rotation or revocation may have come first: then this one must
  // not make a second successor of a key that is no longer active.
  QH_TRY_ASSIGN(revoked, revoke_if_active(store, public_id, now_ms_not_negative()));
  if (!revoked) return no_active_key(public_id);
  // The successor's expiry comes only from the argument: the old key's expiry is not carried over,
  // and nullopt makes a key that never expires.
  NewKeyRequest request{old->tenant_id, old->kind, old->label, old->scopes, expires_at_ms};
  // The old public id is recorded as rotated_from. If the insert is refused, commit is never
  // reached.
  QH_TRY_ASSIGN(created, auth_store_insert_key(store, request, std::string(public_id), random));
  QH_TRY_STATUS(tx.commit());
  return created;
}

Result<int64_t> auth_store_count_active_keys(const AuthStore& store, int64_t now_ms) {
  // The join also drops keys whose tenant row is missing.
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "SELECT COUNT(*) FROM api_keys k JOIN tenants t ON t.id=k.tenant_id "
                                         "WHERE k.revoked_at_ms IS NULL AND (k.expires_at_ms IS NULL OR "
                                         "k.expires_at_ms > ?1) AND t.disabled_at_ms IS NULL"));
  QH_TRY_STATUS(stmt.bind(now_ms));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return store_no_rows_error();
  return stmt.read_int64(0);
}

}  // namespace qh
