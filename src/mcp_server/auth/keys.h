#pragma once
// API keys of the authentication store. A key text is
// "qhk_{kind code}_{public id}_{secret}" (84 characters): a 12-digit public
// id from 6 random bytes and a 64-digit secret from 32, both lower-case
// hexadecimal. The store keeps only the SHA-256 of the secret's 64 digits;
// the key text exists once, in the CreatedKey handed back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/hash.h"
#include "core/random.h"
#include "mcp_server/auth/auth_store.h"
#include "mcp_server/auth/scopes.h"

namespace qh {

// One row of `api_keys`, without its secret digest.
struct ApiKeyRecord {
  std::string public_id;
  std::string tenant_id;
  KeyKind kind = KeyKind::Tenant;
  std::string label;
  std::vector<Scope> scopes;  // in stored order
  int64_t created_at_ms = 0;
  std::optional<int64_t> expires_at_ms;
  std::optional<int64_t> revoked_at_ms;
  std::optional<int64_t> last_used_at_ms;
};

struct NewKeyRequest {
  std::string tenant_id;  // as the caller typed it
  KeyKind kind = KeyKind::Tenant;
  std::string label;          // as typed; checked on insertion
  std::vector<Scope> scopes;  // stored in this order
  std::optional<int64_t> expires_at_ms;
};

struct CreatedKey {
  ApiKeyRecord record;
  std::string key_text;
};

inline constexpr std::string_view kApiKeyPrefix = "qhk";
inline constexpr size_t kApiKeyPublicIdBytes = 6;
inline constexpr size_t kApiKeySecretBytes = 32;
inline constexpr size_t kApiKeyTextSize = 84;

// The stored digest of a key's secret: SHA-256 of its hexadecimal text.
Sha256 api_key_secret_digest(std::string_view secret_hex);

// Inside a write transaction the caller holds: checks the tenant (exists,
// enabled), the scopes against the kind, the label and the expiry, draws the
// id and secret from `random` and inserts the row. Refusals: "no tenant {}",
// "tenant {} is disabled", "a key needs at least one scope", "{kind} keys
// cannot hold {scope}; use an operator key", "{scope} acts on the owner's
// machine and is only for local-tenant keys", "operator keys belong to the
// local owner tenant", the label's, "key expiry must be in the future", "the
// operating system random number generator is unavailable".
Result<CreatedKey> auth_store_insert_key(const AuthStore& store, const NewKeyRequest& request,
                                         const std::optional<std::string>& rotated_from,
                                         RandomSource random = try_random_bytes);
// auth_store_insert_key in a transaction of its own; nothing changes on
// failure.
Result<CreatedKey> auth_store_create_key(const AuthStore& store, const NewKeyRequest& request,
                                         RandomSource random = try_random_bytes);
Result<std::optional<ApiKeyRecord>> auth_store_get_key(const AuthStore& store, std::string_view public_id);
// Ordered by creation time, then public id; of one tenant or of all.
Result<std::vector<ApiKeyRecord>> auth_store_list_keys(const AuthStore& store,
                                                       const std::optional<std::string>& tenant);
// "no active key {}" for an absent or already revoked key; the key as stored
// afterwards ("revoked key vanished" if it is gone).
Result<ApiKeyRecord> auth_store_revoke_key(const AuthStore& store, std::string_view public_id);
// Revokes the key and creates its successor (same tenant, kind, label and
// scopes, `rotated_from` set) in one transaction. A key that is absent,
// revoked, or revoked by someone else before the transaction began gives
// "no active key {}" and nothing changes; a successor that cannot be made
// (a tenant disabled since) leaves the old key active.
Result<CreatedKey> auth_store_rotate_key(const AuthStore& store, std::string_view public_id,
                                         std::optional<int64_t> expires_at_ms,
                                         RandomSource random = try_random_bytes);
// Keys that can still authenticate at `now_ms`: not revoked, not expired
// (an expiry equal to now has passed), of an enabled tenant.
Result<int64_t> auth_store_count_active_keys(const AuthStore& store, int64_t now_ms);

}  // namespace qh
