// `quillhart admin` against a store in a temporary data home: what each
// subcommand prints, the audit row each change leaves, and key texts that
// reach the operator even when the audit row cannot be written.

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "admin_cli/admin_command.h"
#include "core/clock.h"
#include "core/text.h"
#include "mcp_server/auth/auth_store.h"
#include "store/sqlite_db.h"
#include "support/sql_text.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

// Each test owns a fresh temporary directory, used for both directory fields of CommandContext, so
// the auth store starts new for every test. out_ is cleared before each run, but err_ keeps
// growing across runs.
class AdminCommandTest : public ::testing::Test {
 protected:
  Status run(AdminCommand command, bool json = false) {
    out_.str("");
    CommandContext ctx{out_, err_, tmp_.path(), tmp_.path(), true, {}};
    return admin_command_run(AdminArgs{std::move(command), json}, ctx);
  }
  static AdminCommand tenant_create(std::string id) { return AdminCommand{TenantCommand{TenantCommand::Create{id, {}}}}; }
  static AdminCommand key_create(std::string tenant, std::string kind, std::vector<std::string> scopes,
                                 std::string expires = "90d") {
    // Every key made here carries the label ci, which the listing test expects at the end of its
    // line.
    return AdminCommand{KeyCommand{KeyCommand::Create{tenant, scopes, kind, "ci", expires}}};
  }
  static AdminCommand key_revoke(std::string id) { return AdminCommand{KeyCommand{KeyCommand::Revoke{id}}}; }
  // Rotation here always asks for a successor that never expires, and the rotate test checks for
  // that in its output.
  static AdminCommand key_rotate(std::string id) { return AdminCommand{KeyCommand{KeyCommand::Rotate{id, "never"}}}; }
  // nullopt leaves the audit listing unfiltered, and `limit` caps how many rows are printed,
  // newest first.
  static AdminCommand audit(uint64_t limit) { return AdminCommand{AdminCommand::Audit{std::nullopt, limit}}; }
  std::string query(const std::string& sql) {
    // Opens the store again so the query sees what the command committed, and returns the result
    // as text for comparison.
    auto store = open_auth_store(mcp_auth_dir(tmp_.path()));
    EXPECT_TRUE(store.ok());
    return sql_query_text(store->get(), sql);
  }
  // The audit rows as "event tenant target outcome", oldest first.
  std::string audit_rows() {
    auto store = open_auth_store(mcp_auth_dir(tmp_.path()));
    // The last column is 1 only when both key_id and request_id are NULL, which is the expected
    // state for every admin change.
    auto stmt = Statement::prepare(store->get(),
                                   "SELECT event, ifnull(tenant_id,'NULL'), ifnull(target,'NULL'), outcome, actor, "
                                   "key_id IS NULL AND request_id IS NULL FROM audit ORDER BY id");
    std::string out;
    while (*stmt->step()) {
      // A row with the expected actor and no ids reads "event tenant target outcome". Any
      // deviation appends a marker, so the whole-string comparison fails and shows where.
      out += stmt->column_text(0) + " " + stmt->column_text(1) + " " + stmt->column_text(2) + " " +
             stmt->column_text(3) + (stmt->column_text(4) == "local-operator" ? "" : " wrong actor") +
             (stmt->column_int64(5) == 1 ? "" : " ids set") + "\n";
    }
    return out;
  }
  // Makes every later audit insert fail.
  void break_audit() {
    auto store = open_auth_store(mcp_auth_dir(tmp_.path()));
    // The trigger aborts every insert into audit with "audit refused", and that text becomes the
    // command's error.
    ASSERT_TRUE(sqlite_exec(store->get(),
                            "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit BEGIN "
                            "SELECT RAISE(ABORT, 'audit refused'); END;")
                    .ok());
  }
  std::string created_id() {
    const std::string text = out_.str();
    // The id follows the padded "id:" label in the text output and is read as 12 characters. An
    // empty result means no key was printed.
    const size_t at = text.find("  id:      ");
    return at == std::string::npos ? "" : text.substr(at + 11, 12);
  }

  TempDir tmp_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(AdminCommandTest, TenantsCreatedListedAndDisabledWithTheirAuditRows) {
  // The id is trimmed and lowercased to acme when stored. The audit row further down still records
  // the raw " Acme " as both tenant and target.
  ASSERT_TRUE(run(tenant_create(" Acme ")).ok());
  EXPECT_EQ(out_.str(), "Created tenant acme\n");
  // The underscore breaks the id rule, and the refusal still leaves an error row in the audit.
  EXPECT_EQ(run(tenant_create("a_b")).error().to_string(),
            "tenant id must be 2-32 characters of a-z, 0-9 and '-', starting with a letter or digit");
  ASSERT_TRUE(run(AdminCommand{TenantCommand{TenantCommand::Create{"beta", std::string("Beta")}}}).ok());
  EXPECT_EQ(run(AdminCommand{TenantCommand{TenantCommand::Create{"gamma", std::string("G\x1b[1m")}}}).error().to_string(),
            "tenant name must not contain control characters");
  // A name written by some other hand reaches the terminal escaped.
  query("UPDATE tenants SET name='Beta ' || char(27) || '[1m' WHERE id='beta'");
  ASSERT_TRUE(run(AdminCommand{TenantCommand{TenantCommand::List{}}}).ok());
  // Tenants made in the same millisecond come in the order of their ids, so
  // the order of these three is the clock's: each is listed, once.
  const std::string listed = out_.str();
  EXPECT_TRUE(listed.ends_with('\n')) << listed;
  std::vector<std::string_view> lines = split_lines(listed);
  // Sorting removes any dependence on creation order. The local tenant is already there from the
  // store's own setup.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string_view>{"acme enabled Acme", "beta enabled Beta \\u{1b}[1m",
                                                  "local enabled Local owner"}))
      << listed;
  // The true argument turns on JSON output, whose keys come out in alphabetical order.
  ASSERT_TRUE(run(AdminCommand{TenantCommand{TenantCommand::Disable{"acme"}}}, true).ok());
  EXPECT_EQ(out_.str(), "{\n  \"disabled\": true,\n  \"tenant\": \"acme\"\n}\n");
  // A second disable finds no enabled tenant and is recorded as an error row.
  EXPECT_EQ(run(AdminCommand{TenantCommand{TenantCommand::Disable{"acme"}}}).error().to_string(),
            "no enabled tenant acme");
  ASSERT_TRUE(run(AdminCommand{TenantCommand{TenantCommand::List{}}}, true).ok());
  EXPECT_NE(out_.str().find("\"tenants\": [\n    {\n      \"created_at_ms\": "), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("\"disabled_at_ms\": null,\n      \"id\": \"local\""), std::string::npos);
  // There are six rows for six attempts, errors included. The first row shows the raw spaced input
  // in both the tenant and target columns.
  EXPECT_EQ(audit_rows(),
            "tenant_create  Acme   Acme  ok\n"
            "tenant_create a_b a_b error\n"
            "tenant_create beta beta ok\n"
            "tenant_create gamma gamma error\n"
            "tenant_disable acme acme ok\n"
            "tenant_disable acme acme error\n");
}

TEST_F(AdminCommandTest, KeysCreatedShownOnceListedRevokedAndRotated) {
  ASSERT_TRUE(run(tenant_create("acme")).ok());
  ASSERT_TRUE(run(key_create("acme", "tenant", {"jobs:read"})).ok());
  const std::string id = created_id();
  const std::string text = out_.str();
  // rfind at position 0 tests for a prefix: the secret is qhk_tn_, then the 12-character public
  // id, then an underscore.
  EXPECT_EQ(text.rfind("Created key qhk_tn_" + id + "_", 0), 0u) << text;
  EXPECT_NE(text.find("\n  tenant:  acme\n  kind:    tenant\n  scopes:  jobs:read\n  expires: "), std::string::npos);
  EXPECT_NE(text.find("Store it now: Quillhart keeps only its SHA-256 digest and cannot show it again.\n"),
            std::string::npos);

  ASSERT_TRUE(run(AdminCommand{KeyCommand{KeyCommand::List{std::nullopt}}}).ok());
  // The listing shows the public id, status and fields, never the secret.
  EXPECT_EQ(out_.str().rfind(id + " active tenant=acme kind=tenant scopes=jobs:read expires=", 0), 0u);
  EXPECT_NE(out_.str().find(" last_used=never ci\n"), std::string::npos);

  ASSERT_TRUE(run(key_rotate(id)).ok());
  EXPECT_EQ(out_.str().rfind("Rotated " + id + " into key qhk_tn_", 0), 0u) << out_.str();
  EXPECT_NE(out_.str().find("  expires: never\n"), std::string::npos);
  const std::string successor = created_id();

  // The rotated key is no longer active, so revoking it fails; its successor can still be revoked.
  EXPECT_EQ(run(key_revoke(id)).error().to_string(), "no active key " + id);
  ASSERT_TRUE(run(key_revoke(successor), true).ok());
  EXPECT_NE(out_.str().find("\"revoked_at_ms\": 1"), std::string::npos) << out_.str();
  // A revoke's JSON has no key field, so the secret never appears again.
  EXPECT_EQ(out_.str().find("\"key\""), std::string::npos);
  EXPECT_EQ(run(key_revoke("nothere")).error().to_string(), "no active key nothere");

  // The failed revoke of an unknown id has no tenant, so its tenant column reads NULL.
  EXPECT_EQ(audit_rows(),
            "tenant_create acme acme ok\n"
            "key_create acme acme ok\n"
            "key_rotate acme " + id + " ok\n"
            "key_revoke acme " + id + " error\n"
            "key_revoke acme " + successor + " ok\n"
            "key_revoke NULL nothere error\n");
}

TEST_F(AdminCommandTest, DecodingErrorsWriteNoAuditRow) {
  // Unknown kinds, scopes and expiries are refused while the request is decoded, before any audit
  // row is written. Only the later unknown tenant reaches the store, and that attempt is audited.
  EXPECT_EQ(run(key_create("local", "owner", {"jobs:read"})).error().to_string(),
            "unknown key kind owner; use operator, tenant or machine");
  EXPECT_EQ(run(key_create("local", "tenant", {"jobs:reed"})).error().message().rfind("unknown scope jobs:reed;", 0),
            0u);
  EXPECT_EQ(run(key_create("local", "tenant", {"read"}, "90m")).error().to_string(),
            "bad expiry 90m; use 90d, 12h or never");
  EXPECT_EQ(run(AdminCommand{KeyCommand{KeyCommand::Rotate{"x", "0d"}}}).error().to_string(),
            "bad expiry 0d; use 90d, 12h or never");
  EXPECT_EQ(audit_rows(), "");
  EXPECT_EQ(run(key_create("nobody", "tenant", {"read"})).error().to_string(), "no tenant nobody");
  EXPECT_EQ(audit_rows(), "key_create nobody nobody error\n");
}

TEST_F(AdminCommandTest, KeyJsonCarriesTheKeyOnce) {
  // The kind op is accepted as operator. The single scope string admin,read expands into a list
  // that begins with jobs:read and evidence:read.
  ASSERT_TRUE(run(key_create("local", "op", {"admin,read"}, "never"), true).ok());
  const std::string text = out_.str();
  EXPECT_EQ(text.rfind("{\n  \"created_at_ms\": ", 0), 0u) << text;
  EXPECT_NE(text.find("\"expires_at_ms\": null,\n  \"id\": \""), std::string::npos);
  EXPECT_NE(text.find("\"key\": \"qhk_op_"), std::string::npos);
  EXPECT_NE(text.find("\"kind\": \"operator\",\n  \"label\": \"ci\",\n  \"last_used_at_ms\": null,"),
            std::string::npos);
  EXPECT_NE(text.find("\"scopes\": [\n    \"jobs:read\",\n    \"evidence:read\","), std::string::npos);
  EXPECT_NE(text.find("\"warning\": \"shown once: Quillhart stores only its SHA-256 digest\"\n}\n"),
            std::string::npos);
}

// The change is made before its audit row is written: a key that is active
// in the store must still reach the operator, or nobody holds it.
TEST_F(AdminCommandTest, AFailedAuditStillShowsTheNewKey) {
  ASSERT_TRUE(run(key_create("local", "tenant", {"read"})).ok());
  const std::string old_id = created_id();
  break_audit();

  // The command fails with the audit error, yet out_ still holds the new key and the store shows
  // it active.
  auto created = run(key_create("local", "tenant", {"read"}));
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().to_string(), "audit refused");
  const std::string new_id = created_id();
  // A 12-character id shows that the key text reached out_ despite the failure.
  ASSERT_EQ(new_id.size(), 12u) << out_.str();
  EXPECT_EQ(query("SELECT count(*) FROM api_keys WHERE public_id='" + new_id + "' AND revoked_at_ms IS NULL"), "1");

  auto rotated = run(key_rotate(old_id));
  ASSERT_FALSE(rotated.ok());
  EXPECT_EQ(rotated.error().to_string(), "audit refused");
  EXPECT_EQ(out_.str().rfind("Rotated " + old_id + " into key qhk_tn_", 0), 0u) << out_.str();
  // The successor's row points back at the old id through rotated_from.
  EXPECT_EQ(query("SELECT count(*) FROM api_keys WHERE rotated_from='" + old_id + "'"), "1");

  // Other changes stay in the store too, and the audit error is the answer.
  EXPECT_EQ(run(tenant_create("acme")).error().to_string(), "audit refused");
  // Tenant creation has no secret to show, so nothing is printed, but the tenant row stays in the
  // store.
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(query("SELECT count(*) FROM tenants WHERE id='acme'"), "1");
}

TEST_F(AdminCommandTest, GrantsTwiceAndTheirListings) {
  ASSERT_TRUE(run(tenant_create("acme")).ok());
  const auto repo = [](GrantCommand c) { return AdminCommand{AdminCommand::Repo{std::move(c)}}; };
  // Granting the same repo twice succeeds both times, and each attempt gets its own audit row.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(run(repo(GrantCommand{GrantCommand::Grant{"acme", "Octo/App"}})).ok());
    // The grant stores the repo name lowercased, while the audit rows keep the case as typed.
    EXPECT_EQ(out_.str(), "Granted octo/app to acme\n");
  }
  ASSERT_TRUE(run(AdminCommand{AdminCommand::Provider{GrantCommand{GrantCommand::Grant{"acme", "Claude"}}}}).ok());
  ASSERT_TRUE(run(repo(GrantCommand{GrantCommand::List{std::nullopt}})).ok());
  EXPECT_EQ(out_.str().rfind("acme octo/app granted ", 0), 0u);
  EXPECT_NE(out_.str().find("Z by local-operator\n"), std::string::npos);
  // Revoke matches regardless of the case typed, and the JSON echoes the typed form back.
  ASSERT_TRUE(run(repo(GrantCommand{GrantCommand::Revoke{"acme", "octo/APP"}}), true).ok());
  EXPECT_EQ(out_.str(), "{\n  \"repo\": \"octo/APP\",\n  \"revoked\": true,\n  \"tenant\": \"acme\"\n}\n");
  // A second revoke finds no grant and fails with an error row.
  EXPECT_EQ(run(repo(GrantCommand{GrantCommand::Revoke{"acme", "octo/app"}})).error().to_string(),
            "acme has no grant for octo/app");
  ASSERT_TRUE(run(repo(GrantCommand{GrantCommand::List{std::string("acme")}}), true).ok());
  // After the revoke, the repo listing for acme is empty; the provider grant does not appear among
  // repo grants.
  EXPECT_EQ(out_.str(), "{\n  \"grants\": []\n}\n");
  EXPECT_EQ(audit_rows(),
            "tenant_create acme acme ok\n"
            "repo_grant acme Octo/App ok\n"
            "repo_grant acme Octo/App ok\n"
            "provider_grant acme Claude ok\n"
            "repo_revoke acme octo/APP ok\n"
            "repo_revoke acme octo/app error\n");
}

TEST_F(AdminCommandTest, AuditListingLimits) {
  // "x" is one character, under the 2-character minimum, so each of the 55 attempts fails and
  // leaves an error row, 55 rows in all.
  for (int i = 0; i < 55; ++i) ASSERT_FALSE(run(tenant_create("x")).ok());
  // A limit of 0 prints nothing in text form and an empty array in JSON.
  ASSERT_TRUE(run(audit(0)).ok());
  EXPECT_EQ(out_.str(), "");
  ASSERT_TRUE(run(audit(0), true).ok());
  EXPECT_EQ(out_.str(), "{\n  \"audit\": []\n}\n");
  ASSERT_TRUE(run(audit(50)).ok());
  const std::string text = out_.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 50);
  // Rows come newest first, so the listing starts at row 55 and holds exactly 50 lines.
  EXPECT_EQ(text.rfind("55 ", 0), 0u) << text;
  EXPECT_NE(text.find(" tenant=x actor=local-operator tenant_create x -> error\n"), std::string::npos);
  ASSERT_TRUE(run(audit(1), true).ok());
  EXPECT_NE(out_.str().find("\"key_id\": null,\n      \"outcome\": \"error\",\n      \"request_id\": null,"),
            std::string::npos)
      << out_.str();
}

TEST(KeyLifetime, AcceptedAndRefused) {
  // Lifetimes are added to now in milliseconds: a day is 86400000 and an hour is 3600000.
  const int64_t now = 1'000'000;
  struct Case {
    std::string text;
    std::optional<int64_t> expires;  // nothing: never
    std::string error;
  };
  // 3650 days is the cap, and 87600 hours equals it exactly. 87601 hours, 3651 days and an
  // overflowing digit string all give the cap error. The text is trimmed and its case ignored, but
  // zero, a missing number, a sign, an inner space, another unit and empty text are all refused.
  const std::vector<Case> cases = {
      {"3650d", now + 3650LL * 86400000, ""},
      {"87600h", now + 87600LL * 3600000, ""},
      {" 12H ", now + 12LL * 3600000, ""},
      {"NEVER", std::nullopt, ""},
      {"3651d", std::nullopt, "expiry must be at most 3650 days"},
      {"87601h", std::nullopt, "expiry must be at most 3650 days"},
      {"99999999999999999999d", std::nullopt, "expiry must be at most 3650 days"},
      {"0d", std::nullopt, "bad expiry 0d; use 90d, 12h or never"},
      {"d", std::nullopt, "bad expiry d; use 90d, 12h or never"},
      {"90m", std::nullopt, "bad expiry 90m; use 90d, 12h or never"},
      {"12 h", std::nullopt, "bad expiry 12 h; use 90d, 12h or never"},
      {"+5d", std::nullopt, "bad expiry +5d; use 90d, 12h or never"},
      {"", std::nullopt, "bad expiry ; use 90d, 12h or never"},
  };
  for (const Case& c : cases) {
    auto lifetime = parse_key_lifetime(c.text, now);
    if (c.error.empty()) {
      ASSERT_TRUE(lifetime.ok()) << c.text << ": " << lifetime.error().to_string();
      EXPECT_EQ(*lifetime, c.expires) << c.text;
    } else {
      ASSERT_FALSE(lifetime.ok()) << c.text;
      EXPECT_EQ(lifetime.error().to_string(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace qh::test
