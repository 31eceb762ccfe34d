/*
 * Checks the bearer credential of an HTTP MCP request and turns it into a principal or a refusal.
 * verify_bearer_credential takes the token that bearer_token found in the Authorization header: a
 * token in the API-key form is looked up by its public id in the auth store, and any other token
 * is compared with the configured legacy digest. Key checks borrow a reader connection from a pool
 * in the AuthContext, guarded by readers_mutex, and keep their prepared statements on that
 * connection between requests. Audit entries go through the shared store under store_mutex, and
 * store failures are written to standard error.
 */
#include "mcp_server/http/bearer_auth.h"

#include <sqlite3.h>
#include <unistd.h>

#include "core/fd_io.h"
#include "core/text.h"
#include "mcp_server/auth/keys.h"
#include "mcp_server/http/request_head.h"
#include "store/statement.h"

namespace qh {
namespace {

// How stale a key's recorded last use may get before a request writes it.
constexpr int64_t kKeyLastUsedResolutionMs = 60000;

struct KeyToken {
  KeyKind kind = KeyKind::Operator;
  std::string public_id;
  std::string secret;
};

// Exactly `size` characters of 0-9 and a-f; uppercase hex is refused, so "ab" passes where "AB"
// fails.
bool bearer_lower_hex(std::string_view text, size_t size) {
  if (text.size() != size) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "qhk_{op|tn|mc}_{12 hex}_{64 hex}", cut at the first three underscores.
std::optional<KeyToken> bearer_key_form(std::string_view token) {
  // The fourth piece takes the whole rest, so any further underscore lands in the secret and fails
  // its 64-hex check; the first piece must equal kApiKeyPrefix.
  std::string_view pieces[4];
  for (size_t i = 0; i < 3; ++i) {
    const size_t cut = token.find('_');
    if (cut == std::string_view::npos) return std::nullopt;
    pieces[i] = token.substr(0, cut);
    token.remove_prefix(cut + 1);
  }
  pieces[3] = token;
  if (pieces[0] != kApiKeyPrefix) return std::nullopt;
  std::optional<KeyKind> kind;
  // The kind piece must equal one of the three kind codes exactly.
  for (KeyKind k : {KeyKind::Operator, KeyKind::Tenant, KeyKind::Machine}) {
    if (pieces[1] == key_kind_code(k)) kind = k;
  }
  if (!kind || !bearer_lower_hex(pieces[2], 12) || !bearer_lower_hex(pieces[3], 64)) return std::nullopt;
  return KeyToken{*kind, std::string(pieces[2]), std::string(pieces[3])};
}

// Every principal made here is remote; auth_dir and hide_desktop come from the context, and the
// request id becomes the correlation id.
McpPrincipal bearer_principal(const AuthContext& auth, std::string tenant, std::vector<Scope> scopes,
                              McpCredential credential, std::string_view request_id) {
  McpPrincipal principal;
  principal.tenant = std::move(tenant);
  principal.scopes = std::move(scopes);
  principal.auth_dir = auth.auth_dir;
  principal.correlation_id = std::string(request_id);
  principal.credential = std::move(credential);
  principal.remote = true;
  principal.hide_desktop = auth.hide_desktop;
  return principal;
}

// The client gets only the generic StoreError reason with the key id, while the full error text
// goes to standard error.
AuthRefusal bearer_store_error(const AppError& error, const std::string& public_id) {
  (void)write_all(STDERR_FILENO, error_line("quillhart mcp", "auth store error: " + error.to_string()) + "\n");
  return AuthRefusal{AuthFailure::StoreError, public_id};
}

// The statement `sql` of `slot`, prepared on its first use and kept with its
// connection.
Result<Statement*> bearer_statement(sqlite3* db, Statement& slot, std::string_view sql) {
  // An empty slot is prepared now and reused afterwards, so each reader connection prepares each
  // SQL text at most once.
  if (slot.get() == nullptr) {
    QH_TRY_ASSIGN(prepared, Statement::prepare(db, sql));
    slot = std::move(prepared);
  }
  return &slot;
}

// Resets a kept statement when the check ends, whichever way: a statement
// left on a row would hold the store's read lock.
struct BearerStatementReset {
  Statement* statement;
  ~BearerStatementReset() { (void)statement->reset(); }
};

// A key reader for one check: an idle one, or a new connection; given back
// when the check ends.
class BorrowedKeyReader {
 public:
  // The pool is touched only under readers_mutex; with no idle reader, reader_ stays empty and
  // get() opens a connection when first asked.
  explicit BorrowedKeyReader(AuthContext& auth) : auth_(auth) {
    std::lock_guard<std::mutex> lock(auth_.readers_mutex);
    if (!auth_.idle_readers.empty()) {
      reader_ = std::move(auth_.idle_readers.back());
      auth_.idle_readers.pop_back();
    }
  }
  // A reader goes back to the pool whether the check passed or failed, so the pool never holds
  // more readers than checks that ran at once.
  ~BorrowedKeyReader() {
    if (!reader_) return;
    std::lock_guard<std::mutex> lock(auth_.readers_mutex);
    auth_.idle_readers.push_back(std::move(reader_));
  }
  BorrowedKeyReader(const BorrowedKeyReader&) = delete;
  BorrowedKeyReader& operator=(const BorrowedKeyReader&) = delete;

  Result<KeyReader*> get() {
    if (!reader_) {
      QH_TRY_ASSIGN(store, open_auth_store_connection(auth_.auth_dir));
      reader_ = std::make_unique<KeyReader>();
      reader_->store = std::move(store);
    }
    // The busy timeout is set on every get, so pooled connections also take the context's current
    // key_busy_wait.
    sqlite3_busy_timeout(reader_->store.get(), static_cast<int>(auth_.key_busy_wait.count()));
    return reader_.get();
  }
 private:
  AuthContext& auth_;
  std::unique_ptr<KeyReader> reader_;
};

// The key checks, in their order, through a connection of their own; the
// first refusal ends them.
std::variant<McpPrincipal, AuthRefusal> bearer_verify_key(AuthContext& auth, const KeyToken& key,
                                                          std::string_view request_id, int64_t now_ms) {
  const auto refuse = [&](AuthFailure reason) { return AuthRefusal{reason, key.public_id}; };
  // Declared before the statement resets, so it is destroyed after them: the statements are reset
  // before their connection goes back to the pool.
  BorrowedKeyReader borrowed(auth);
  const auto store_error = [&](const AppError& error) { return bearer_store_error(error, key.public_id); };
  auto reader = borrowed.get();
  if (!reader.ok()) return store_error(reader.error());
  KeyReader& keys = **reader;
  auto lookup = bearer_statement(keys.store.get(), keys.lookup,
                                 "SELECT k.secret_sha256, k.tenant_id, k.kind, k.scopes, k.expires_at_ms, "
                                 "k.revoked_at_ms, t.disabled_at_ms, k.last_used_at_ms FROM api_keys k JOIN tenants t "
                                 "ON t.id=k.tenant_id WHERE k.public_id=?1");
  if (!lookup.ok()) return store_error(lookup.error());
  Statement& stmt = **lookup;
  const BearerStatementReset reset_lookup{&stmt};
  if (auto bound = stmt.bind(key.public_id); !bound.ok()) return store_error(bound.error());
  auto row = stmt.step();
  if (!row.ok()) return store_error(row.error());
  // The digest is computed before knowing whether the row exists, so both paths do the same work.
  const Sha256 presented = api_key_secret_digest(key.secret);
  if (!*row) {
    // As costly as a known id, so the answer time does not tell them apart.
    (void)digest_equal_constant_time(presented, Sha256{});
    return refuse(AuthFailure::UnknownKey);
  }
  const auto stored = sha256_from_hex(stmt.column_text(0));
  if (!stored) return store_error(AppError("corrupt key digest"));
  // The secret is checked before kind, revocation, expiry and tenant state, so those states are
  // told only to someone holding the right secret.
  if (!digest_equal_constant_time(presented, *stored)) return refuse(AuthFailure::BadSecret);
  auto kind = key_kind_from_column(stmt.column_text(2));
  if (!kind.ok()) return store_error(kind.error());
  // A kind that differs from the token's is refused as BadSecret, the same as a wrong secret.
  if (*kind != key.kind) return refuse(AuthFailure::BadSecret);
  if (!stmt.column_is_null(5)) return refuse(AuthFailure::Revoked);
  // A null expiry never expires; an expiry equal to now_ms already counts as expired.
  if (!stmt.column_is_null(4) && stmt.column_int64(4) <= now_ms) return refuse(AuthFailure::Expired);
  if (!stmt.column_is_null(6)) return refuse(AuthFailure::TenantDisabled);
  // Everything needed later is taken from the row here, before the reset below ends the read.
  std::string tenant = stmt.column_text(1);
  const std::string scopes_text = stmt.column_text(3);
  const std::optional<int64_t> last_used = stmt.column_if_integer(7);
  (void)stmt.reset();  // the read ends before the update

  // The last use is written at most once a minute per key: most requests
  // write nothing.
  if (!last_used || *last_used < now_ms - kKeyLastUsedResolutionMs) {
    // The WHERE repeats the staleness test, so of two racing requests only one writes; with now_ms
    // 100000 the cut is 40000, so a last use of 30000 is rewritten and one of 50000 is left alone.
    auto touch = bearer_statement(keys.store.get(), keys.touch,
                                  "UPDATE api_keys SET last_used_at_ms=?2 WHERE public_id=?1 AND "
                                  "(last_used_at_ms IS NULL OR last_used_at_ms < ?3)");
    if (!touch.ok()) return store_error(touch.error());
    const BearerStatementReset reset_touch{*touch};
    if (auto bound = (*touch)->bind(key.public_id, now_ms, now_ms - kKeyLastUsedResolutionMs); !bound.ok()) {
      return store_error(bound.error());
    }
    // A failed update refuses the request as a store error even though the key itself checked out.
    if (auto ran = (*touch)->run(); !ran.ok()) return store_error(ran.error());
  }
  auto scopes = scopes_from_column(scopes_text);
  if (!scopes.ok()) return store_error(scopes.error());
  McpCredential credential;
  credential.kind = McpCredential::Kind::ApiKey;
  credential.public_id = key.public_id;
  credential.key_kind = key.kind;
  return bearer_principal(auth, std::move(tenant), std::move(scopes).value(), std::move(credential), request_id);
}

}  // namespace

std::string_view auth_failure_text(AuthFailure failure) {
  switch (failure) {
    case AuthFailure::Missing: return "missing_credential";
    case AuthFailure::BadCredential: return "bad_credential";
    case AuthFailure::UnknownKey: return "unknown_key";
    case AuthFailure::BadSecret: return "bad_secret";
    case AuthFailure::Revoked: return "revoked";
    case AuthFailure::Expired: return "expired";
    case AuthFailure::TenantDisabled: return "tenant_disabled";
    case AuthFailure::StoreError: return "store_error";
  }
  // Reached only for a value outside the named cases, which is then reported as a store error.
  return "store_error";
}

std::optional<std::string> bearer_token(const HttpRequestHead& head) {
  const auto value = first_header(head, "authorization");
  if (!value) return std::nullopt;
  const size_t space = value->find(' ');
  // The first space must sit at index 6, after a case-insensitive "bearer"; "Basic xyz" and
  // "Bearerx abc" give none.
  if (space == std::string_view::npos || space != 6 || ascii_lower(value->substr(0, space)) != "bearer") {
    return std::nullopt;
  }
  // The rest is trimmed and must be one non-empty word: "Bearer  abc" gives "abc", while "Bearer a
  // b" gives none.
  const std::string_view token = trim(value->substr(space + 1));
  if (token.empty() || token.find(' ') != std::string_view::npos) return std::nullopt;
  return std::string(token);
}

std::variant<McpPrincipal, AuthRefusal> verify_bearer_credential(AuthContext& auth,
                                                                 const std::optional<std::string>& token,
                                                                 std::string_view request_id, int64_t now_ms) {
  // A missing token and a token in neither accepted form are refused with no key id, since none
  // could be parsed.
  if (!token) return AuthRefusal{AuthFailure::Missing, std::nullopt};
  const auto key = bearer_key_form(*token);
  if (!key) {
    const Sha256 digest = sha256_digest(*token);
    // The legacy token is compared by digest in constant time; with no legacy digest configured,
    // every token that is not in key form is refused.
    if (auth.legacy_digest && digest_equal_constant_time(digest, *auth.legacy_digest)) {
      McpCredential credential;
      credential.kind = McpCredential::Kind::LegacyToken;
      // A legacy token always maps to the local tenant with the configured legacy scopes and
      // carries no key id.
      return bearer_principal(auth, std::string(kLocalTenant), auth.legacy_scopes, std::move(credential),
                              request_id);
    }
    return AuthRefusal{AuthFailure::BadCredential, std::nullopt};
  }
  return bearer_verify_key(auth, *key, request_id, now_ms);
}

void auth_audit_write(AuthContext& auth, const AuditEntry& entry) {
  Status written = ok_status();
  {
    // Writers of the shared store are serialised by store_mutex; the error line is written only
    // after the lock is released.
    std::lock_guard<std::mutex> lock(auth.store_mutex);
    written = auth_store_insert_audit(auth.store, entry);
  }
  // A failed audit write is only reported on standard error: the function returns nothing, so the
  // request goes on regardless.
  if (!written.ok()) {
    (void)write_all(STDERR_FILENO,
                    error_line("quillhart mcp", "could not write audit entry: " + written.error().to_string()) + "\n");
  }
}

}  // namespace qh
