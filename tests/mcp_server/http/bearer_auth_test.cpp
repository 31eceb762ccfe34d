// Bearer authentication against the authentication store: the order of the
// key checks, malformed stored rows, the once-a-minute last use, and a store
// locked by another connection.

#include <sqlite3.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcp_server/http/bearer_auth.h"
#include "mcp_server/http/request_head.h"
#include "mcp_server/auth/keys.h"
#include "mcp_server/auth/tenants.h"
#include "store/sqlite_db.h"
#include "support/sql_text.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

// A fixed instant in milliseconds. Each check is given its own now, so expiry and last-use results
// depend only on offsets from this value.
constexpr int64_t kNow = 1'800'000'000'000;

class BearerAuth : public ::testing::Test {
 protected:
  // Each test gets a fresh store in its own temporary directory, holding tenant acme and one
  // tenant key with the JobsRead scope. "legacy" is the legacy token, and only its SHA-256 digest
  // is kept.
  BearerAuth() {
    auth_.auth_dir = tmp_ / "auth";
    auth_.store = std::move(open_auth_store(auth_.auth_dir).value());
    auth_.legacy_scopes = {Scope::JobsRead};
    auth_.legacy_digest = sha256_digest("legacy");
    auth_.hide_desktop = false;
    EXPECT_TRUE(auth_store_create_tenant(auth_.store, "acme", std::nullopt).ok());
    // The key expires at kNow + 1000, so a check at kNow + 999 is accepted and one at kNow + 1000
    // is refused as expired.
    auto made = auth_store_create_key(auth_.store, NewKeyRequest{"acme", KeyKind::Tenant, "", {Scope::JobsRead},
                                                                 kNow + 1000});
    key_ = made.value().key_text;
    id_ = made.value().record.public_id;
  }

  // Runs a statement on the fixture's own store connection and fails, showing the statement text,
  // if SQLite does not return SQLITE_OK.
  void sql(const std::string& statement) {
    ASSERT_EQ(sqlite3_exec(auth_.store.get(), statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << statement;
  }
  // Every check carries the correlation id "req-1", which an accepted principal must echo.
  std::variant<McpPrincipal, AuthRefusal> verify(const std::optional<std::string>& token, int64_t now = kNow) {
    return verify_bearer_credential(auth_, token, "req-1", now);
  }
  // Flattens the outcome to one string, "accepted" or the text of the refusal reason, so each
  // expectation is a single comparison.
  std::string refusal(const std::optional<std::string>& token, int64_t now = kNow) {
    const auto got = verify(token, now);
    if (std::holds_alternative<McpPrincipal>(got)) return "accepted";
    return std::string(auth_failure_text(std::get<AuthRefusal>(got).reason));
  }

  TempDir tmp_;
  AuthContext auth_;
  std::string key_;
  std::string id_;
};

TEST_F(BearerAuth, KeyBecomesItsPrincipal) {
  const auto got = verify(key_);
  ASSERT_TRUE(std::holds_alternative<McpPrincipal>(got)) << refusal(key_);
  const auto& principal = std::get<McpPrincipal>(got);
  EXPECT_EQ(principal.tenant, "acme");
  EXPECT_EQ(principal.scopes, std::vector<Scope>{Scope::JobsRead});
  EXPECT_EQ(principal.credential.kind, McpCredential::Kind::ApiKey);
  EXPECT_EQ(principal.credential.public_id, id_);
  EXPECT_EQ(principal.correlation_id, "req-1");
  EXPECT_TRUE(principal.remote);
  EXPECT_EQ(mcp_principal_actor_name(principal), "key:" + id_);

  // The legacy token is not a stored key: it maps to tenant "local" and to a credential kind of
  // its own.
  const auto legacy = verify("legacy");
  ASSERT_TRUE(std::holds_alternative<McpPrincipal>(legacy));
  EXPECT_EQ(std::get<McpPrincipal>(legacy).tenant, "local");
  EXPECT_EQ(std::get<McpPrincipal>(legacy).credential.kind, McpCredential::Kind::LegacyToken);
}

TEST_F(BearerAuth, RefusalsInTheirOrder) {
  std::string wrong_secret = key_;
  // Only the last character changes, so the text still names the same key and the refusal below
  // still carries its public id.
  wrong_secret.back() = wrong_secret.back() == '0' ? '1' : '0';
  EXPECT_EQ(refusal(std::nullopt), "missing_credential");
  // A trailing blank makes the token differ from "legacy", and the outcome is bad_credential
  // rather than missing_credential.
  EXPECT_EQ(refusal("legacy "), "bad_credential");
  // Expiring this millisecond: the expiry is not later than now.
  EXPECT_EQ(refusal(key_, kNow + 999), "accepted");
  EXPECT_EQ(refusal(key_, kNow + 1000), "expired");
  // The store holds just the one key, so this update revokes it.
  sql("UPDATE api_keys SET revoked_at_ms=1");
  // A wrong secret is told before revocation, revocation before expiry.
  EXPECT_EQ(refusal(wrong_secret, kNow + 5000), "bad_secret");
  EXPECT_EQ(refusal(key_, kNow + 5000), "revoked");
  // With revocation lifted and the tenant disabled, expiry is still told first at kNow + 5000. The
  // disabled tenant shows only at kNow, before the key expires.
  sql("UPDATE api_keys SET revoked_at_ms=NULL; UPDATE tenants SET disabled_at_ms=1 WHERE id='acme'");
  EXPECT_EQ(refusal(key_, kNow + 5000), "expired");
  EXPECT_EQ(refusal(key_), "tenant_disabled");
  const auto refused = verify(wrong_secret);
  EXPECT_EQ(std::get<AuthRefusal>(refused).public_id, id_);
}

TEST_F(BearerAuth, StoredRowsAreReadStrictly) {
  // Rows this build would not write, as another version or a hand edit
  // might leave them.
  sql("PRAGMA ignore_check_constraints=ON");
  // Case and blanks of the stored kind do not matter; the kind itself does.
  sql("UPDATE api_keys SET kind='Tenant '");
  EXPECT_EQ(refusal(key_), "accepted");
  std::string as_operator = key_;
  // Overwrites the two characters at offset 4 with "op". The altered text is refused as a bad
  // secret, so it is not read as a key of another kind.
  as_operator.replace(4, 2, "op");
  EXPECT_EQ(refusal(as_operator), "bad_secret");
  struct Case {
    std::string update;
    std::string outcome;
  };
  // Each value is one the stored row should never hold. A key check that meets it fails as a store
  // error rather than refusing or accepting the key.
  const std::vector<Case> cases = {
      {"kind='owner'", "store_error"},
      {"scopes='[\"jobs:read\",\"nonsense\"]'", "store_error"},
      {"scopes='not json'", "store_error"},
      {"secret_sha256='abc'", "store_error"},
  };
  // Key checks read through connections of their own, so each change is
  // committed, then undone.
  const std::string kept = "kind='Tenant ', scopes='" + sql_query_text(auth_.store.get(), "SELECT scopes FROM api_keys") +
                           "', secret_sha256='" +
                           sql_query_text(auth_.store.get(), "SELECT secret_sha256 FROM api_keys") + "'";
  // kept restores the kind as 'Tenant ' and the scopes and digest read back as text before any
  // case ran. The check after each restore shows that the next case starts from an accepted row.
  for (const auto& c : cases) {
    sql("UPDATE api_keys SET " + c.update);
    EXPECT_EQ(refusal(key_), c.outcome) << c.update;
    sql("UPDATE api_keys SET " + kept);
    EXPECT_EQ(refusal(key_), "accepted") << c.update;
  }
}

TEST_F(BearerAuth, LastUseMovesAtMostOnceAMinute) {
  const auto last_used = [&] { return sql_query_text(auth_.store.get(), "SELECT last_used_at_ms FROM api_keys"); };
  // Without an expiry, the key stays valid at every later instant the test uses.
  sql("UPDATE api_keys SET expires_at_ms=NULL");
  EXPECT_EQ(refusal(key_, kNow), "accepted");
  EXPECT_EQ(last_used(), std::to_string(kNow));
  // Exactly 60000 ms after the recorded use, nothing is written. At 60001 ms the new instant is
  // stored, so a write needs more than a full minute to have passed.
  EXPECT_EQ(refusal(key_, kNow + 60000), "accepted");
  EXPECT_EQ(last_used(), std::to_string(kNow));
  EXPECT_EQ(refusal(key_, kNow + 60001), "accepted");
  EXPECT_EQ(last_used(), std::to_string(kNow + 60001));
}

TEST_F(BearerAuth, LockedStoreRefusesKeysButNotTheLegacyToken) {
  EXPECT_EQ(refusal(key_), "accepted");  // the key check's connection is open
  auto other = sqlite_open_existing(auth_.store.file, SqliteAccess::ReadWrite);
  ASSERT_TRUE(other.ok());
  // Another connection holds an exclusive transaction on the same file until the rollback at the
  // end of the test.
  ASSERT_EQ(sqlite3_exec(other->get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // With no busy wait, the key check gives up at once instead of waiting for the lock.
  auth_.key_busy_wait = std::chrono::milliseconds(0);
  EXPECT_EQ(refusal(key_), "store_error");
  // The legacy token is still accepted while the store is locked, so its check does not need to
  // read the store.
  EXPECT_EQ(refusal("legacy"), "accepted");
  sqlite3_exec(other->get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

// Checks running at once each read through a connection of their own, and
// the connections are kept for the next checks.
TEST_F(BearerAuth, ConcurrentChecksShareTheIdleConnections) {
  // Eight threads each run twenty checks of the same key at the same time.
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // The bool from the comparison adds one for each accepted check.
      for (int n = 0; n < 20; ++n) accepted += refusal(key_) == "accepted";
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(accepted.load(), kThreads * 20);
  // After all threads join, the pool of idle reader connections holds at least one connection and
  // at most one per thread.
  EXPECT_GE(auth_.idle_readers.size(), 1u);
  EXPECT_LE(auth_.idle_readers.size(), static_cast<size_t>(kThreads));
}

TEST(BearerToken, SchemeAndToken) {
  struct Case {
    std::vector<std::string> values;  // Authorization headers
    std::optional<std::string> token;
  };
  // The scheme is matched without regard to case and must stand alone. Blanks around the token are
  // dropped, and a value with no token or with a second word gives no token.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"Bearer abc"}, "abc"},
      {{"BEARER abc"}, "abc"},
      {{"bearer   abc  "}, "abc"},
      {{"Bearer"}, std::nullopt},
      {{"Bearer "}, std::nullopt},
      {{"Bearer a b"}, std::nullopt},
      {{"Basic abc"}, std::nullopt},
      {{"Bearerx abc"}, std::nullopt},
  };
  for (const auto& c : cases) {
    HttpRequestHead head;
    // Names are pushed in lower case, the form in which parse_request_head stores them.
    for (const auto& v : c.values) head.headers.push_back({"authorization", v});
    EXPECT_EQ(bearer_token(head), c.token) << (c.values.empty() ? "-" : c.values[0]);
  }
}

}  // namespace
}  // namespace qh::test
