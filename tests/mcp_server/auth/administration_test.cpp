// Tenants, API keys, grants and the audit log of the authentication store.

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/hash.h"
#include "mcp_server/auth/audit.h"
#include "mcp_server/auth/grants.h"
#include "mcp_server/auth/keys.h"
#include "mcp_server/auth/tenants.h"
#include "mcp_server/authz/owners.h"
#include "support/sql_text.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

// A randomness source that always fails. Key creation takes it so the test can reach the path
// where no secret can be drawn.
Result<std::string> no_randomness(size_t) { return AppError("entropy pool gone"); }

class AuthAdministration : public ::testing::Test {
 protected:
  // tmp_ is declared before store_, so the folder is built before the store opens inside it.
  // Members initialise in declaration order, so swapping them would use an unbuilt path.
  AuthAdministration() : store_(std::move(open_auth_store(tmp_ / "auth").value())) {}

  // Runs raw SQL on the store's connection and returns the result as text, so tests can read
  // stored columns directly.
  std::string query(const std::string& sql) { return sql_query_text(store_.get(), sql); }
  NewKeyRequest request(std::string tenant, KeyKind kind, std::vector<Scope> scopes) {
    // Builds a request with an empty label and no expiry.
    return NewKeyRequest{std::move(tenant), kind, "", std::move(scopes), std::nullopt};
  }

  TempDir tmp_;
  AuthStore store_;
};

TEST_F(AuthAdministration, TenantIdsAreNormalisedAndChecked) {
  // The id is trimmed and lowercased; the name keeps the trimmed text in its original case.
  auto acme = auth_store_create_tenant(store_, "  AcMe-1 ", std::nullopt);
  ASSERT_TRUE(acme.ok()) << acme.error().to_string();
  EXPECT_EQ(acme->id, "acme-1");
  EXPECT_EQ(acme->name, "AcMe-1");
  // The duplicate is found after normalising, whatever name is passed.
  EXPECT_EQ(auth_store_create_tenant(store_, "acme-1", std::string("x")).error().to_string(),
            "tenant acme-1 already exists");
  const std::string rule =
      "tenant id must be 2-32 characters of a-z, 0-9 and '-', starting with a letter or digit";
  // Too short (1 character), too long (33), a leading '-', an underscore and the empty string all
  // give the same rule. The last two creates pass at the 2- and 32-character bounds.
  for (const char* bad : {"a", "abcdefghijklmnopqrstuvwxyz0123456", "-acme", "ac_me", ""}) {
    EXPECT_EQ(auth_store_create_tenant(store_, bad, std::nullopt).error().to_string(), rule) << bad;
  }
  // local is reserved in any letter case.
  EXPECT_EQ(auth_store_create_tenant(store_, "LoCaL", std::nullopt).error().to_string(),
            "tenant `local` is the built-in owner tenant");
  EXPECT_TRUE(auth_store_create_tenant(store_, "ab", std::nullopt).ok());
  EXPECT_TRUE(auth_store_create_tenant(store_, "abcdefghijklmnopqrstuvwxyz012345", std::nullopt).ok());
}

TEST_F(AuthAdministration, ShortTextsAreTrimmedAndBounded) {
  // 64 characters is accepted and 65 is refused.
  EXPECT_EQ(*validate_short_text(std::string(64, 'x'), "key label"), std::string(64, 'x'));
  // Spaces and the two-byte NEL at the ends are trimmed, and é is kept. The same NEL inside the
  // text is refused as a control character.
  EXPECT_EQ(*validate_short_text("  é \xc2\x85", "key label"), "é");
  EXPECT_EQ(*validate_short_text("", "key label"), "");
  EXPECT_EQ(validate_short_text(std::string(65, 'x'), "key label").error().to_string(),
            "key label must be at most 64 characters");
  // Tab, DEL, NEL and ESC inside the text are all refused.
  for (const char* bad : {"a\tb", "a\x7f", "a\xc2\x85" "b", "\x1b[1m"}) {
    EXPECT_EQ(validate_short_text(bad, "tenant name").error().to_string(),
              "tenant name must not contain control characters");
  }
}

TEST_F(AuthAdministration, DisablingIsOnceAndNeverForLocal) {
  ASSERT_TRUE(auth_store_create_tenant(store_, "acme", std::nullopt).ok());
  EXPECT_EQ(auth_store_disable_tenant(store_, "local").error().to_string(),
            "the local owner tenant cannot be disabled");
  EXPECT_TRUE(auth_store_disable_tenant(store_, "acme").ok());
  // A second disable and an unknown tenant give the same error.
  EXPECT_EQ(auth_store_disable_tenant(store_, "acme").error().to_string(), "no enabled tenant acme");
  EXPECT_EQ(auth_store_disable_tenant(store_, "nobody").error().to_string(), "no enabled tenant nobody");
  auto tenants = auth_store_list_tenants(store_);
  ASSERT_TRUE(tenants.ok());
  // Only acme was created, yet two tenants are listed, so the built-in local tenant is always
  // present.
  ASSERT_EQ(tenants->size(), 2u);
  // Listed by creation time, then id: the two may share a millisecond.
  for (const auto& tenant : *tenants) {
    // Only acme has a disabled time. The order is not checked, because both tenants may share a
    // creation millisecond.
    EXPECT_EQ(tenant.disabled_at_ms.has_value(), tenant.id == "acme") << tenant.id;
  }
  EXPECT_NE((*tenants)[0].id, (*tenants)[1].id);
  EXPECT_EQ(auth_store_get_tenant(store_, "nobody").error().to_string(), "no tenant nobody");
}

TEST_F(AuthAdministration, AKeyTextAndItsDigest) {
  ASSERT_TRUE(auth_store_create_tenant(store_, "acme", std::nullopt).ok());
  auto created = auth_store_create_key(store_, request("acme", KeyKind::Machine, {Scope::JobsRead}));
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  const std::string& text = created->key_text;
  // 84 characters: the 7-character prefix, a 12-character public id, '_' and a 64-character
  // secret, all lowercase hex after the prefix.
  ASSERT_EQ(text.size(), 84u);
  EXPECT_EQ(text.substr(0, 7), "qhk_mc_");
  EXPECT_EQ(text[19], '_');
  const std::string public_id = text.substr(7, 12);
  const std::string secret = text.substr(20);
  EXPECT_EQ(public_id, created->record.public_id);
  for (char c : public_id + secret) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << text;
  // Only the SHA-256 hex of the secret part is stored. The LIKE query below shows that no stored
  // text column contains the secret.
  EXPECT_EQ(query("SELECT secret_sha256 FROM api_keys"), sha256_hex(secret));
  // Scopes are stored as a JSON array of their display names.
  EXPECT_EQ(query("SELECT kind || ' ' || scopes FROM api_keys"), "machine [\"jobs:read\"]");
  EXPECT_EQ(query("SELECT count(*) FROM api_keys WHERE public_id || secret_sha256 || scopes || label LIKE '%" +
                  secret + "%'"),
            "0");
}

TEST_F(AuthAdministration, KeyRulesByKindTenantAndScope) {
  ASSERT_TRUE(auth_store_create_tenant(store_, "acme", std::nullopt).ok());
  ASSERT_TRUE(auth_store_create_tenant(store_, "gone", std::nullopt).ok());
  ASSERT_TRUE(auth_store_disable_tenant(store_, "gone").ok());
  struct Case {
    NewKeyRequest request;
    std::string error;  // empty: created
  };
  // Desktop scopes are only for local-tenant keys; with execute and write together the error names
  // write. Machine keys cannot hold admin, tenant keys cannot hold the manage scopes, and operator
  // keys belong only to local. A key needs a scope. The tenant must exist and be enabled, and its
  // id must match exactly, since ACME is not lowercased here. Labels follow the short-text rules,
  // and the expiry must be in the future.
  const std::vector<Case> cases = {
      {request("acme", KeyKind::Tenant, {Scope::DesktopRead}),
       "desktop:read acts on the owner's machine and is only for local-tenant keys"},
      {request("acme", KeyKind::Tenant, {Scope::DesktopExecute, Scope::DesktopWrite}),
       "desktop:write acts on the owner's machine and is only for local-tenant keys"},
      {request("acme", KeyKind::Tenant, {Scope::DesktopExecute}),
       "desktop:execute acts on the owner's machine and is only for local-tenant keys"},
      {request("acme", KeyKind::Machine, {Scope::JobsRead, Scope::DesktopExecute}),
       "desktop:execute acts on the owner's machine and is only for local-tenant keys"},
      {request("local", KeyKind::Tenant, {Scope::DesktopRead}), ""},
      {request("local", KeyKind::Machine, {Scope::JobsRead, Scope::Admin}),
       "machine keys cannot hold admin; use an operator key"},
      {request("acme", KeyKind::Tenant, {Scope::ProvidersManage, Scope::RepositoriesManage}),
       "tenant keys cannot hold providers:manage; use an operator key"},
      {request("acme", KeyKind::Operator, {Scope::JobsRead}), "operator keys belong to the local owner tenant"},
      {request("local", KeyKind::Operator, {Scope::Admin, Scope::DesktopExecute}), ""},
      {request("acme", KeyKind::Tenant, {}), "a key needs at least one scope"},
      {request("nobody", KeyKind::Tenant, {Scope::JobsRead}), "no tenant nobody"},
      {request("gone", KeyKind::Tenant, {Scope::JobsRead}), "tenant gone is disabled"},
      {request("ACME", KeyKind::Tenant, {Scope::JobsRead}), "no tenant ACME"},
      {NewKeyRequest{"acme", KeyKind::Tenant, std::string(65, 'l'), {Scope::JobsRead}, std::nullopt},
       "key label must be at most 64 characters"},
      {NewKeyRequest{"acme", KeyKind::Tenant, "a\tb", {Scope::JobsRead}, std::nullopt},
       "key label must not contain control characters"},
      {NewKeyRequest{"acme", KeyKind::Tenant, "", {Scope::JobsRead}, clock_now_ms() - 1},
       "key expiry must be in the future"},
  };
  for (const Case& c : cases) {
    auto created = auth_store_create_key(store_, c.request);
    if (c.error.empty()) {
      EXPECT_TRUE(created.ok()) << created.error().to_string();
    } else {
      ASSERT_FALSE(created.ok()) << c.error;
      EXPECT_EQ(created.error().to_string(), c.error);
    }
  }
  // Only the two cases with an empty error created a key.
  EXPECT_EQ(query("SELECT count(*) FROM api_keys"), "2");
}

TEST_F(AuthAdministration, NoRandomnessNoKey) {
  // The secret source is a parameter. When it fails, no row is written and the generator error is
  // returned.
  auto created = auth_store_create_key(store_, request("local", KeyKind::Tenant, {Scope::JobsRead}), no_randomness);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message(), "the operating system random number generator is unavailable");
  EXPECT_EQ(query("SELECT count(*) FROM api_keys"), "0");
}

TEST_F(AuthAdministration, RevokeRotateAndCount) {
  ASSERT_TRUE(auth_store_create_tenant(store_, "acme", std::nullopt).ok());
  auto first = auth_store_create_key(store_, request("acme", KeyKind::Tenant, {Scope::JobsRead, Scope::JobsCreate}));
  ASSERT_TRUE(first.ok());
  const std::string id = first->record.public_id;
  const int64_t now = clock_now_ms();
  EXPECT_EQ(*auth_store_count_active_keys(store_, now), 1);

  // Rotation makes a successor with the same scopes and a rotated_from link, and revokes the
  // original. The original can then be neither rotated nor revoked again.
  auto rotated = auth_store_rotate_key(store_, id, std::nullopt);
  ASSERT_TRUE(rotated.ok()) << rotated.error().to_string();
  EXPECT_EQ(scope_list_display(rotated->record.scopes), "jobs:read,jobs:create");
  EXPECT_EQ(query("SELECT rotated_from FROM api_keys WHERE public_id='" + rotated->record.public_id + "'"), id);
  EXPECT_NE(query("SELECT revoked_at_ms FROM api_keys WHERE public_id='" + id + "'"), "<none>");
  EXPECT_EQ(auth_store_rotate_key(store_, id, std::nullopt).error().to_string(), "no active key " + id);
  EXPECT_EQ(auth_store_revoke_key(store_, id).error().to_string(), "no active key " + id);
  // The count stays at 1 because the successor took the original's place.
  EXPECT_EQ(*auth_store_count_active_keys(store_, now), 1);

  auto revoked = auth_store_revoke_key(store_, rotated->record.public_id);
  ASSERT_TRUE(revoked.ok());
  EXPECT_TRUE(revoked->revoked_at_ms.has_value());
  EXPECT_EQ(*auth_store_count_active_keys(store_, now), 0);
  EXPECT_EQ(auth_store_revoke_key(store_, "nothere").error().to_string(), "no active key nothere");
}

TEST_F(AuthAdministration, ExpiryDisabledTenantsAndRotation) {
  ASSERT_TRUE(auth_store_create_tenant(store_, "acme", std::nullopt).ok());
  // Expiry is exclusive: the key is active at expires - 1 and inactive at expires.
  const int64_t expires = clock_now_ms() + 60000;
  auto key = auth_store_create_key(store_, NewKeyRequest{"acme", KeyKind::Tenant, "ci", {Scope::JobsRead}, expires});
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*auth_store_count_active_keys(store_, expires - 1), 1);
  EXPECT_EQ(*auth_store_count_active_keys(store_, expires), 0);
  // Expired but not revoked: still rotatable.
  EXPECT_TRUE(auth_store_rotate_key(store_, key->record.public_id, std::nullopt).ok());

  auto listed = auth_store_list_keys(store_, std::string("acme"));
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  // Keys are listed in creation order, so index 1 is the successor.
  const std::string successor = (*listed)[1].public_id;
  ASSERT_TRUE(auth_store_disable_tenant(store_, "acme").ok());
  // Disabling the tenant makes its keys inactive without revoking them: the successor's
  // revoked_at_ms stays NULL and rotating it is refused.
  EXPECT_EQ(*auth_store_count_active_keys(store_, clock_now_ms()), 0);
  EXPECT_EQ(auth_store_rotate_key(store_, successor, std::nullopt).error().to_string(), "tenant acme is disabled");
  EXPECT_EQ(query("SELECT revoked_at_ms IS NULL FROM api_keys WHERE public_id='" + successor + "'"), "1");
  // An unknown tenant lists no keys and gives no error.
  EXPECT_TRUE(auth_store_list_keys(store_, std::string("other"))->empty());
}

// Another process revokes (or rotates) the key after this rotation read it
// but before its transaction began: the transaction finds nothing to revoke
// and must not make a successor of a key that is no longer active.
TEST_F(AuthAdministration, ARotationThatLostTheRaceMakesNoSecondSuccessor) {
  auto key = auth_store_create_key(store_, request("local", KeyKind::Tenant, {Scope::JobsRead}));
  ASSERT_TRUE(key.ok());
  const std::string id = key->record.public_id;
  auto other = open_auth_store(tmp_ / "auth");
  ASSERT_TRUE(other.ok());
  // A second connection takes the write lock and revokes the key without committing, so the
  // rotation's transaction must wait for it.
  ASSERT_TRUE(sqlite_exec(other->get(), "BEGIN IMMEDIATE").ok());
  ASSERT_TRUE(sqlite_exec(other->get(), "UPDATE api_keys SET revoked_at_ms=1 WHERE public_id='" + id + "'").ok());
  // The rotation's BEGIN IMMEDIATE finds the other writer; it commits then.
  struct Race {
    sqlite3* other;
    bool committed = false;
  } race{other->get()};
  // On the first busy callback the handler commits the other transaction and returns 1 to retry.
  // Later callbacks return 0, so a repeated conflict fails the call and cannot loop.
  sqlite3_busy_handler(
      store_.get(),
      [](void* arg, int) -> int {
        auto* r = static_cast<Race*>(arg);
        if (r->committed) return 0;
        r->committed = sqlite_exec(r->other, "COMMIT").ok();
        return r->committed ? 1 : 0;
      },
      &race);
  auto lost = auth_store_rotate_key(store_, id, std::nullopt);
  // Setting the busy timeout replaces the test handler, which points at the local race struct, and
  // restores the store's normal wait.
  sqlite3_busy_timeout(store_.get(), kStoreBusyTimeoutMs);
  EXPECT_TRUE(race.committed);
  ASSERT_FALSE(lost.ok());
  // The rotation reread the key inside its transaction and found it revoked. It made no successor,
  // so one row remains.
  EXPECT_EQ(lost.error().to_string(), "no active key " + id);
  EXPECT_EQ(query("SELECT count(*) FROM api_keys"), "1");
}

TEST_F(AuthAdministration, GrantsTwiceKeepTheFirstAndRevokeOnce) {
  ASSERT_TRUE(auth_store_create_tenant(store_, "acme", std::nullopt).ok());
  // The repository is trimmed and lowercased, and the grant records local-operator as the granter.
  auto first = auth_store_grant(store_, GrantKind::Repo, "acme", " Octo/App ");
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->target, "octo/app");
  EXPECT_EQ(first->granted_by, "local-operator");
  // Setting the time to 7 shows that the repeated grant keeps the first row and does not replace
  // it.
  ASSERT_TRUE(sqlite_exec(store_.get(), "UPDATE repo_grants SET granted_at_ms=7").ok());
  EXPECT_TRUE(auth_store_grant(store_, GrantKind::Repo, "acme", "octo/app").ok());
  EXPECT_EQ(query("SELECT count(*) || ' ' || granted_at_ms FROM repo_grants"), "1 7");

  // Provider names are mapped to a canonical target; an unknown provider is refused below.
  auto provider = auth_store_grant(store_, GrantKind::Provider, "acme", "GitHub-Copilot");
  ASSERT_TRUE(provider.ok()) << provider.error().to_string();
  EXPECT_EQ(provider->target, "copilot");
  auto nobody = auth_store_grant(store_, GrantKind::Repo, "nobody", "octo/app");
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().to_string(), "no tenant nobody");
  // A repository needs exactly one slash between non-empty parts without spaces, and ./x is
  // refused.
  for (const char* bad : {"owner/", "/repo", "a/b/c", "./x", "noslash", "o w/x"}) {
    auto refused = auth_store_grant(store_, GrantKind::Repo, "acme", bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().to_string(), "repository must be owner/name") << bad;
  }
  // The owner part may be up to 100 characters.
  EXPECT_FALSE(parse_repository_name(std::string(101, 'a') + "/x").ok());
  EXPECT_TRUE(parse_repository_name(std::string(100, 'a') + "/x").ok());
  EXPECT_FALSE(auth_store_grant(store_, GrantKind::Provider, "acme", "chatgpt").ok());

  auto rows = auth_store_list_grants(store_, GrantKind::Repo, std::nullopt);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, (std::vector<GrantRow>{{"acme", "octo/app", 7, "local-operator"}}));
  // A tenant with no grants lists an empty vector, not an error.
  auto local_rows = auth_store_list_grants(store_, GrantKind::Repo, std::string("local"));
  ASSERT_TRUE(local_rows.ok()) << local_rows.error().to_string();
  EXPECT_TRUE(local_rows->empty());

  // Revoking matches the target after lowercasing. The grant is gone afterwards, so a second
  // revoke fails.
  EXPECT_TRUE(auth_store_revoke_grant(store_, GrantKind::Repo, "acme", "OCTO/app").ok());
  auto again = auth_store_revoke_grant(store_, GrantKind::Repo, "acme", "octo/app");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "acme has no grant for octo/app");
}

TEST_F(AuthAdministration, AuditRowsNewestFirstPerTenant) {
  for (int i = 0; i < 3; ++i) {
    // Three entries: the second has the result error and the third has no tenant.
    AuditEntry e{"local-operator", "tenant_create", i == 1 ? "error" : "ok",
                 i == 2 ? std::nullopt : std::optional<std::string>("acme"), std::nullopt,
                 std::string("t") + std::to_string(i), std::nullopt};
    ASSERT_TRUE(auth_store_insert_audit(store_, e).ok());
  }
  auto all = auth_store_list_audit(store_, std::nullopt, 50);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  // Newest first, so the last insert, t2, leads.
  EXPECT_EQ((*all)[0].entry.target, "t2");
  EXPECT_FALSE((*all)[0].entry.tenant_id.has_value());
  // The tenant filter skips the entry without a tenant. Limit 0 returns nothing, and limit 1
  // returns the newest row, whose id is 3.
  EXPECT_EQ(auth_store_list_audit(store_, std::string("acme"), 50)->size(), 2u);
  EXPECT_TRUE(auth_store_list_audit(store_, std::nullopt, 0)->empty());
  EXPECT_EQ(auth_store_list_audit(store_, std::nullopt, 1)->front().id, 3);
}

TEST_F(AuthAdministration, JobOwnersFirstOneStays) {
  ASSERT_TRUE(auth_store_create_tenant(store_, "acme", std::nullopt).ok());
  // A job with no recorded owner belongs to local, even when there is no store at all.
  EXPECT_EQ(*auth_store_job_owner(&store_, "job-1"), "local");
  EXPECT_EQ(*auth_store_job_owner(nullptr, "job-1"), "local");
  ASSERT_TRUE(auth_store_record_job_owner(store_, "job-1", "acme").ok());
  // The first recorded owner stays; the later record succeeds but changes nothing.
  ASSERT_TRUE(auth_store_record_job_owner(store_, "job-1", "local").ok());
  EXPECT_EQ(*auth_store_job_owner(&store_, "job-1"), "acme");
  // The owner must be an existing tenant.
  EXPECT_FALSE(auth_store_record_job_owner(store_, "job-2", "nobody").ok());
  ASSERT_TRUE(sqlite_exec(store_.get(), "DROP TABLE resource_owners").ok());
  // With the owners table gone, the lookup returns an error and does not fall back to local.
  EXPECT_EQ(auth_store_job_owner(&store_, "job-1").error().to_string().rfind("auth store unavailable: ", 0), 0u);
}

}  // namespace
}  // namespace qh::test
