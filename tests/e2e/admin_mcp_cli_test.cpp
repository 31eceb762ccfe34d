// `quillhart admin`, `mcp receipts` and `mcp notify` through the real binary.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/hash.h"
#include "support/loopback_http.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

TEST(AdminCli, TenantKeyAndAuditRoundTrip) {
  Sandbox sb;
  // Sandbox runs the built binary against its own data home.
  auto tenant = sb.run({"admin", "tenant", "create", "acme"});
  ASSERT_EQ(tenant.exit_code, 0) << tenant.err;
  EXPECT_EQ(tenant.out, "Created tenant acme\n");

  auto key = sb.run({"admin", "key", "create", "--tenant", "acme", "--scope", "jobs:read"});
  ASSERT_EQ(key.exit_code, 0) << key.err;
  ASSERT_EQ(key.out.rfind("Created key qhk_tn_", 0), 0u) << key.out;
  // "Created key " is 12 characters, so key_text starts at the key's prefix. The id is the 12
  // characters that follow the 7-character "qhk_tn_".
  const std::string key_text = key.out.substr(12, 84);
  const std::string id = key_text.substr(7, 12);
  // The auth database is readable and writable only by its owner.
  EXPECT_EQ(fs::status(sb.data_home() / "auth" / "auth.sqlite3").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto list = sb.run({"admin", "key", "list", "--json"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("\"id\": \"" + id + "\""), std::string::npos) << list.out;
  // Shown once: no later output holds the secret.
  EXPECT_EQ(list.out.find(key_text.substr(20)), std::string::npos);

  auto revoke = sb.run({"admin", "key", "revoke", id});
  ASSERT_EQ(revoke.exit_code, 0) << revoke.err;
  EXPECT_EQ(revoke.out, "Revoked key " + id + "\n");
  // Revoking an id that is no longer active fails with exit code 1.
  auto again = sb.run({"admin", "key", "revoke", id});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "quillhart: no active key " + id + "\n");

  auto audit = sb.run({"admin", "audit", "--limit", "2"});
  ASSERT_EQ(audit.exit_code, 0) << audit.err;
  // Both revoke attempts are audited, the failed one as error and the first as ok.
  EXPECT_NE(audit.out.find(" tenant=acme actor=local-operator key_revoke " + id + " -> error\n"), std::string::npos)
      << audit.out;
  EXPECT_NE(audit.out.find(" tenant=acme actor=local-operator key_revoke " + id + " -> ok\n"), std::string::npos);

  auto grant = sb.run({"admin", "--json", "provider", "grant", "--tenant", "acme", "Codex"});
  ASSERT_EQ(grant.exit_code, 0) << grant.err;
  // A provider name given with a capital letter is stored and reported lowercased.
  EXPECT_NE(grant.out.find("\"target\": \"codex\""), std::string::npos) << grant.out;
}

TEST(AdminCli, AStoreThatIsNotPrivateIsRefused) {
  Sandbox sb;
  fs::create_directories(sb.data_home() / "real");
  // An auth directory that is a symlink, even one pointing at a real directory, makes the store
  // refuse to open.
  fs::create_directory_symlink(sb.data_home() / "real", sb.data_home() / "auth");
  auto r = sb.run({"admin", "tenant", "list"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quillhart: cannot open the auth store: Auth storage must be a real directory, not a symlink\n");
}

TEST(McpCli, ReceiptsVerifyTheChainAndNameTheBrokenLine) {
  Sandbox sb;
  auto empty = sb.run({"mcp", "receipts"});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  const fs::path file = sb.data_home() / "connector-receipts.jsonl";
  // With no receipts file yet, the chain is reported ok with zero receipts.
  EXPECT_EQ(empty.out, "Chain ok: 0 receipt(s) in " + file.string() + "\n");

  fs::create_directories(sb.data_home());
  fs::copy_file(fixtures_dir() / "mcp" / "receipts_three.jsonl", file);
  auto ok = sb.run({"mcp", "receipts", "--limit", "2"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  // With --limit 2, only two receipts are listed, with the later timestamp printed first.
  EXPECT_EQ(ok.out, "Chain ok: 3 receipt(s) in " + file.string() +
                        "\n1700000120 hermes jobs:read get_job ok \n"
                        "1700000060 codex desktop:write send_message denied host paths are not accepted\n");

  std::string text = read_all(file);
  // Changing one field of the first receipt breaks the chain. The error names that receipt and its
  // line, and nothing is printed on stdout.
  text.replace(text.find("\"issue\":7"), 9, "\"issue\":8");
  std::ofstream(file, std::ios::trunc) << text;
  auto broken = sb.run({"mcp", "receipts"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err,
            "quillhart: receipt 0b0f6a52-6a43-4c1e-8d0f-2f3b1a9c7e01 (line 1) was modified after it was written\n");
}

TEST(McpCli, NotifySavesAndPostsAnEventTheReceiverVerifies) {
  Sandbox sb;
  // The loopback server answers every request with 200 and records each request's headers and
  // body.
  LoopbackHttpServer server(200);
  RunOptions opts;
  opts.args = {"mcp", "notify", "--url", server.url("/webhooks/quillhart"), "--secret-env", "HOOK_SECRET", "--test"};
  opts.env["HOOK_SECRET"] = "shared-secret";
  auto r = sb.run(opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Saved " + (sb.data_home() / "notify.json").string() +
                       " (secret read from $HOOK_SECRET)\nTest event delivered\n");
  ASSERT_EQ(server.bodies().size(), 1u);
  const std::string head = server.requests()[0];
  const std::string body = server.bodies()[0];
  const auto header = [&](const std::string& name) {
    // Finds the "\r\nName: " header and returns its value up to the next CRLF; the +4 skips the
    // CRLF, the colon and the space.
    const size_t at = head.find("\r\n" + name + ": ") + name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  };
  // The signature is recomputed here as the lowercase hex of HMAC-SHA256 over the timestamp
  // header, a dot, and the body.
  const Sha256 mac = hmac_sha256("shared-secret", header("X-Webhook-Timestamp") + "." + body);
  EXPECT_EQ(header("X-Webhook-Signature-V2"),
            hex_lower(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())));
  EXPECT_NE(body.find("\"event\":\"test\""), std::string::npos);

  // The secret stays in the environment: an empty one signs nothing.
  RunOptions empty = opts;
  // Without --url, this run relies on the settings saved by the first run, but still reads the
  // secret from the variable.
  empty.args = {"mcp", "notify", "--test"};
  empty.env["HOOK_SECRET"] = "";
  auto refused = sb.run(empty);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "quillhart: environment variable HOOK_SECRET is empty\n");
  // The refused run posted nothing, so the server still holds only the first body.
  EXPECT_EQ(server.bodies().size(), 1u);
}

}  // namespace
}  // namespace qh::test
