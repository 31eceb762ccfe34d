/*
 * Tests how `quillhart admin` lines decode into AdminArgs: the global --json flag, the tenant and
 * key groups, repo and provider grants, and audit. They also cover refused lines, the help printed
 * by a group given without a subcommand, and the decoder's own refusals. Most lines go through the
 * helpers below, which put "admin" in front of the words and unwrap the variant alternatives down
 * to one record. The last test skips the real tree and builds a looser one, so the decoder's
 * checks are reached instead of the parser's.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tree/admin.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"
#include "decoded_line.h"

namespace qh {
namespace {

using namespace test;
using Texts = std::vector<std::string>;

// Puts "admin" in front so each test lists only the words after it; decoded<AdminArgs> then reads
// the whole line.
AdminArgs admin(std::vector<std::string> args) {
  args.insert(args.begin(), "admin");
  return decoded<AdminArgs>(args);
}

// Takes the TenantCommand alternative out of the admin command, then alternative V out of that.
template <typename V>
V tenant(std::vector<std::string> args) {
  return alternative<V>(alternative<TenantCommand>(admin(std::move(args)).command));
}

// Same as tenant, but one level down through KeyCommand.
template <typename V>
V key(std::vector<std::string> args) {
  return alternative<V>(alternative<KeyCommand>(admin(std::move(args)).command));
}

TEST(AdminCommandLine, JsonIsGlobal) {
  // The same flag is accepted before the group, between group and subcommand, after the
  // subcommand, and among a subcommand's own options, so it is declared once and shared by every
  // level.
  for (const Texts& args : {Texts{"tenant", "list", "--json"}, Texts{"--json", "tenant", "list"},
                            Texts{"tenant", "--json", "list"}, Texts{"key", "rotate", "k1", "--json"},
                            Texts{"repo", "grant", "--json", "--tenant", "t", "o/r"}, Texts{"audit", "--json"}}) {
    EXPECT_TRUE(admin(args).json) << args[0];
  }
  // Without the flag the field stays false.
  EXPECT_FALSE(admin({"tenant", "list"}).json);
}

TEST(AdminCommandLine, TenantAndKeyDecode) {
  auto created = tenant<TenantCommand::Create>({"tenant", "create", "acme"});
  EXPECT_EQ(created.id, "acme");
  EXPECT_EQ(created.name, std::nullopt);
  // The id's form is the admin command's to check.
  auto named = tenant<TenantCommand::Create>({"tenant", "create", "Acme Corp", "--name", "Acme, Inc."});
  EXPECT_EQ(named.id, "Acme Corp");
  EXPECT_EQ(named.name, "Acme, Inc.");
  // The call is itself the check: it fails the test if the line decodes to another TenantCommand
  // alternative.
  tenant<TenantCommand::List>({"tenant", "list"});
  EXPECT_EQ(tenant<TenantCommand::Disable>({"tenant", "disable", "acme"}).id, "acme");

  // Only --tenant and --scope are given, so the next lines show the defaults: kind "tenant", an
  // empty label and an expiry of "90d".
  auto k = key<KeyCommand::Create>({"key", "create", "--tenant", "t1", "--scope", "jobs:read"});
  EXPECT_EQ(k.tenant, "t1");
  EXPECT_EQ(k.scopes, Texts{"jobs:read"});
  EXPECT_EQ(k.kind, "tenant");
  EXPECT_EQ(k.label, "");
  EXPECT_EQ(k.expires, "90d");
  // A comma does not split scopes; the whole text stays one entry.
  EXPECT_EQ(key<KeyCommand::Create>({"key", "create", "--tenant", "t1", "--scope", "jobs:read,jobs:create"}).scopes,
            Texts{"jobs:read,jobs:create"});
  // Repeated --scope values pile up in the order given, and options may come in any order around
  // them.
  auto full = key<KeyCommand::Create>({"key", "create", "--scope", "jobs:read", "--tenant", "t1", "--scope",
                                       "jobs:create", "--kind", "machine", "--label", "ci", "--expires", "never"});
  EXPECT_EQ(full.scopes, (Texts{"jobs:read", "jobs:create"}));
  EXPECT_EQ(full.kind, "machine");
  EXPECT_EQ(full.label, "ci");
  EXPECT_EQ(full.expires, "never");

  EXPECT_EQ(key<KeyCommand::List>({"key", "list"}).tenant, std::nullopt);
  EXPECT_EQ(key<KeyCommand::List>({"key", "list", "--tenant", "t1"}).tenant, "t1");
  EXPECT_EQ(key<KeyCommand::Revoke>({"key", "revoke", "k1"}).id, "k1");
  auto rotated = key<KeyCommand::Rotate>({"key", "rotate", "k1"});
  EXPECT_EQ(rotated.id, "k1");
  EXPECT_EQ(rotated.expires, "90d");
  // The option may come before the key id.
  EXPECT_EQ(key<KeyCommand::Rotate>({"key", "rotate", "--expires", "12h", "k1"}).expires, "12h");
}

TEST(AdminCommandLine, GrantsAndAuditDecode) {
  // One grant shape under both groups; the enclosing variant tells them apart.
  auto repo = alternative<AdminCommand::Repo>(admin({"repo", "grant", "--tenant", "acme", "owner/repo"}).command);
  auto repo_grant = alternative<GrantCommand::Grant>(repo.grant);
  EXPECT_EQ(repo_grant.tenant, "acme");
  EXPECT_EQ(repo_grant.target, "owner/repo");
  auto provider = alternative<AdminCommand::Provider>(admin({"provider", "grant", "codex", "--tenant", "t1"}).command);
  auto provider_grant = alternative<GrantCommand::Grant>(provider.grant);
  EXPECT_EQ(provider_grant.tenant, "t1");
  EXPECT_EQ(provider_grant.target, "codex");

  // The --tenant=value form decodes the same as two words.
  auto revoked = alternative<GrantCommand::Revoke>(
      alternative<AdminCommand::Repo>(admin({"repo", "revoke", "--tenant=acme", "o/r"}).command).grant);
  EXPECT_EQ(revoked.tenant, "acme");
  EXPECT_EQ(revoked.target, "o/r");
  auto listed = alternative<GrantCommand::List>(
      alternative<AdminCommand::Provider>(admin({"provider", "list"}).command).grant);
  // Without --tenant, listing grants is not narrowed to one tenant, so the field stays empty.
  EXPECT_EQ(listed.tenant, std::nullopt);
  EXPECT_EQ(alternative<GrantCommand::List>(
                alternative<AdminCommand::Repo>(admin({"repo", "list", "--tenant", "acme"}).command).grant)
                .tenant,
            "acme");

  auto audit = alternative<AdminCommand::Audit>(admin({"audit"}).command);
  EXPECT_EQ(audit.tenant, std::nullopt);
  // Without --limit the audit limit defaults to 50.
  EXPECT_EQ(audit.limit, 50u);
  auto some = alternative<AdminCommand::Audit>(admin({"audit", "--limit", "0", "--tenant", "acme"}).command);
  // Zero is accepted as a limit and kept as zero, not swapped for the default.
  EXPECT_EQ(some.limit, 0u);
  EXPECT_EQ(some.tenant, "acme");
  // A leading plus is accepted on the unsigned limit.
  EXPECT_EQ(alternative<AdminCommand::Audit>(admin({"audit", "--limit", "+3"}).command).limit, 3u);
}

TEST(AdminCommandLine, UsageErrors) {
  // The five group lines give only the global flag, which does not count as the subcommand each
  // group needs.
  const std::string required = "a subcommand is required but one was not provided";
  // A repeated --json is refused even when the two copies sit at different levels, which shows the
  // global flag is one argument. An invalid UTF-8 byte is echoed as the Unicode replacement
  // character. 18446744073709551616 is one past the largest unsigned 64-bit value, so --limit
  // refuses it.
  expect_refused({
      {{"admin", "--json"}, required},
      {{"admin", "tenant", "--json"}, required},
      {{"admin", "key", "--json"}, required},
      {{"admin", "repo", "--json"}, required},
      {{"admin", "provider", "--json"}, required},
      {{"admin", "users"}, "unrecognized subcommand 'users'"},
      {{"admin", "key", "delete", "k1"}, "unrecognized subcommand 'delete'"},
      {{"admin", "--json", "tenant", "list", "--json"}, "the argument '--json' cannot be used multiple times"},
      {{"admin", "tenant", "create"}, "the following required arguments were not provided:\n  <ID>"},
      {{"admin", "tenant", "create", "a", "b"}, "unexpected argument 'b' found"},
      {{"admin", "tenant", "create", "a", "--name", "x", "--name", "y"}, "cannot be used multiple times"},
      {{"admin", "tenant", "disable"}, "the following required arguments were not provided:\n  <ID>"},
      {{"admin", "tenant", "list", "--name", "x"}, "unexpected argument '--name' found"},
      {{"admin", "repo", "grant", "owner/repo"},
       "the following required arguments were not provided:\n  --tenant <TENANT>"},
      {{"admin", "provider", "revoke", "--tenant", "t1"},
       "the following required arguments were not provided:\n  <TARGET>"},
      {{"admin", "repo", "grant", "--tenant", "t", "a/b", "c/d"}, "unexpected argument 'c/d' found"},
      {{"admin", "key", "create", "--tenant", "t"}, "the following required arguments were not provided:\n  "
                                                    "--scope <SCOPES>"},
      {{"admin", "key", "create", "--scope", "read"},
       "the following required arguments were not provided:\n  --tenant <TENANT>"},
      {{"admin", "key", "create", "--tenant", "a", "--tenant", "b", "--scope", "s"},
       "the argument '--tenant <TENANT>' cannot be used multiple times"},
      {{"admin", "key", "create", "--tenant", "a", "--scope", "s", "--kind", "x", "--kind", "y"},
       "the argument '--kind <KIND>' cannot be used multiple times"},
      {{"admin", "key", "revoke"}, "the following required arguments were not provided:\n  <ID>"},
      {{"admin", "key", "rotate"}, "the following required arguments were not provided:\n  <ID>"},
      {{"admin", "key", "rotate", "k1", "k2"}, "unexpected argument 'k2' found"},
      {{"admin", "key", "list", std::string("--tenant=\xff")}, "invalid value '\xEF\xBF\xBD' for '--tenant <TENANT>'"},
      {{"admin", "audit", "--limit", "+"}, "invalid value '+' for '--limit <LIMIT>'"},
      {{"admin", "audit", "--limit=-1"}, "invalid value '-1' for '--limit <LIMIT>'"},
      {{"admin", "audit", "--limit", "18446744073709551616"}, "invalid value '18446744073709551616'"},
  });
}

TEST(AdminCommandLine, GroupsAloneShowTheirHelp) {
  struct AdminCase {
    Texts args;
    std::string about;
    Texts listed;
  };
  // Each `about` is the first line of the group's help, and `listed` gives its subcommands in the
  // order shown, with the automatic help entry last.
  const std::vector<AdminCase> cases = {
      {{"admin"},
       "Manage remote MCP access: tenants, API keys, repository and provider grants, and the audit log",
       {"tenant", "key", "repo", "provider", "audit", "help"}},
      {{"admin", "tenant"}, "Create, list or disable tenants (workspaces)", {"create", "list", "disable", "help"}},
      {{"admin", "key"},
       "Create, list, revoke or rotate API keys for `quillhart mcp serve`",
       {"create", "list", "revoke", "rotate", "help"}},
      {{"admin", "repo"}, "Grant or revoke a tenant's access to an enrolled repository", {"grant", "revoke", "list", "help"}},
      {{"admin", "provider"},
       "Grant or revoke a tenant's use of a provider (claude, codex, ...)",
       {"grant", "revoke", "list", "help"}},
  };
  for (const auto& c : cases) {
    // A group with no subcommand ends as a usage error: status 2 on standard error, though the
    // text is the group's help page.
    const EarlyExit stop = early_exit(c.args);
    EXPECT_EQ(stop.status, 2) << c.about;
    EXPECT_TRUE(stop.to_stderr);
    // Using rfind from position 0 checks that the text starts with the about line, followed by a
    // blank line and the usage.
    EXPECT_EQ(stop.text.rfind(c.about + "\n\nUsage: ", 0), 0u) << stop.text;
    EXPECT_EQ(listed_subcommands(stop.text), c.listed) << c.about;
  }

  const std::string key_help = help_page({"admin", "key", "--help"});
  // Subcommands are listed with their one-line descriptions indented two spaces; the search string
  // pins both the indent and the wording.
  EXPECT_NE(key_help.find("\n  revoke  Stops the key on its next request\n"), std::string::npos) << key_help;
  EXPECT_NE(key_help.find("\n  rotate  Issues a new secret with the same tenant, kind and scopes, and revokes the old "
                          "key in the same step\n"),
            std::string::npos);
  // Being global, --json shows in the help of every command below admin.
  const std::string list_help = help_page({"admin", "tenant", "list", "-h"});
  EXPECT_NE(list_help.find("--json  "), std::string::npos) << list_help;
  EXPECT_NE(list_help.find("Print JSON instead of text"), std::string::npos);
  EXPECT_NE(help_page({"admin", "audit", "-h"}).find("--limit <LIMIT>"), std::string::npos);
  // Key create's help shows the same 90d expiry that decoding falls back to.
  EXPECT_NE(help_page({"admin", "key", "create", "-h"}).find("[default: 90d]"), std::string::npos);
}

// The decoders' safeguards, reached through a tree that disagrees with them.
TEST(AdminDecoding, SafeguardsWhenTreeAndDecoderDisagree) {
  // Builds a repo or provider group whose grant has neither --tenant nor the target marked
  // required, plus a "deny" subcommand the admin decoder has no alternative for.
  auto loose_grant = [](std::string name) {
    return CommandSpec(std::move(name))
        .subcommand(CommandSpec("grant")
                        .arg(ArgSpec::option("tenant", text_value()))
                        .arg(ArgSpec::positional("target", text_value())))
        .subcommand(CommandSpec("deny"));
  };
  // Nothing in this tree is required. Admin has no required subcommand, tenant has no subcommands,
  // key create's --tenant is optional, audit's --limit has no default, and "users" is accepted, so
  // every case below parses and only the decoder can refuse it.
  CommandSpec root("quillhart");
  root.subcommand(CommandSpec("admin")
                      .arg(ArgSpec::flag("json").make_global())
                      .subcommand(CommandSpec("tenant"))
                      .subcommand(CommandSpec("key").subcommand(
                          CommandSpec("create").arg(ArgSpec::option("tenant", text_value()))))
                      .subcommand(loose_grant("repo"))
                      .subcommand(loose_grant("provider"))
                      .subcommand(CommandSpec("audit")
                                      .arg(ArgSpec::option("tenant", text_value()))
                                      .arg(ArgSpec::option("limit", u64_value())))
                      .subcommand(CommandSpec("users")));
  struct AdminCase {
    Texts args;
    std::string message;
  };
  // The wording differs from the real tree's ("wasn't recognized", "required argument ...
  // tenant"), which shows these messages come from admin_args_from_arg_matches and not from the
  // parser.
  const std::vector<AdminCase> cases = {
      {{"admin"}, "a subcommand is required but one was not provided"},
      {{"admin", "users"}, "the subcommand 'users' wasn't recognized"},
      {{"admin", "tenant"}, "a subcommand is required but one was not provided"},
      {{"admin", "key", "create"}, "the following required argument was not provided: tenant"},
      {{"admin", "repo", "deny"}, "the subcommand 'deny' wasn't recognized"},
      {{"admin", "provider", "grant", "--tenant", "t"}, "the following required argument was not provided: target"},
      {{"admin", "audit"}, "the following required argument was not provided: limit"},
  };
  for (const auto& c : cases) {
    // The Matched assertion ensures the loose tree really let the line through before the decoder
    // is asked.
    ParseOutcome parsed = parse_command_line(root, c.args, "quillhart");
    ASSERT_EQ(parsed.kind, ParseOutcome::Kind::Matched) << parsed.text;
    // The root's match holds "admin" as its subcommand; its own matches are what the admin decoder
    // reads.
    auto sub = parsed.matches.remove_subcommand();
    ASSERT_TRUE(sub);
    auto decoded = admin_args_from_arg_matches(sub->second);
    ASSERT_FALSE(decoded.ok()) << c.message;
    EXPECT_EQ(decoded.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace qh
