#pragma once
// Who a `POST /mcp` request comes from: its bearer token checked against the
// API keys of the authentication store, or against the digest of the legacy
// token. A refusal tells the audit log why; the client only ever sees one
// 401.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/hash.h"
#include "mcp_server/auth/audit.h"
#include "mcp_server/auth/auth_store.h"
#include "mcp_server/principal.h"
#include "store/sqlite_db.h"
#include "store/statement.h"

namespace qh {

struct HttpRequestHead;

// One store connection of the key check, with its two statements prepared
// on first use; the statements are declared after the store, so they are
// finalised before it closes.
struct KeyReader {
  AuthStore store;
  Statement lookup;
  Statement touch;
};

// What authentication reads from the server: the legacy token's grant and
// digest, the store connection that audit writes and readiness probes share
// behind one mutex, and the connections of the key checks, one per check
// running at once, each taken from the idle list and given back: a check
// never waits on another's reads.
struct AuthContext {
  std::vector<Scope> legacy_scopes;
  std::filesystem::path auth_dir;
  std::optional<Sha256> legacy_digest;
  bool hide_desktop = true;
  std::mutex store_mutex;
  AuthStore store;
  // How long a key check waits on a store another connection is writing.
  std::chrono::milliseconds key_busy_wait{kStoreBusyTimeoutMs};
  std::mutex readers_mutex;
  std::vector<std::unique_ptr<KeyReader>> idle_readers;
};

enum class AuthFailure : uint8_t {
  Missing,
  BadCredential,
  UnknownKey,
  BadSecret,
  Revoked,
  Expired,
  TenantDisabled,
  StoreError,
};
// "missing_credential", "bad_credential", …: the audit outcome.
std::string_view auth_failure_text(AuthFailure failure);

struct AuthRefusal {
  AuthFailure reason = AuthFailure::Missing;
  std::optional<std::string> public_id;  // when the token was in key form
};

// The token of the (single) Authorization header: "Bearer" in any case, one
// space, then a non-empty text holding no space once trimmed. Nothing for
// any other header, and when there is none.
std::optional<std::string> bearer_token(const HttpRequestHead& head);

// The principal of a token, or why it is refused. `now_ms` is the wall clock
// in Unix milliseconds. Store errors refuse (and are written to standard
// error); the legacy token never touches the store.
std::variant<McpPrincipal, AuthRefusal> verify_bearer_credential(AuthContext& auth,
                                                                 const std::optional<std::string>& token,
                                                                 std::string_view request_id, int64_t now_ms);

// Appends one audit row under the store mutex. A failure is written to
// standard error and otherwise ignored.
void auth_audit_write(AuthContext& auth, const AuditEntry& entry);

}  // namespace qh
