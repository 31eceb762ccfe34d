/*
 * Checks how the `mcp` command line decodes into McpArgs and its subcommand alternatives, which
 * lines it refuses and with what message, and what its help pages show or hide. The helper mcp
 * puts the command name in front and passes the list to decoded<McpArgs>. mcp_sub then takes one
 * alternative out of the decoded subcommand, so each subcommand test goes through the same path as
 * a real command line. The last test builds its own tree so the decoder is handed a subcommand
 * that the real tree never offers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/tree/families.h"
#include "cli/value_parsers.h"
#include "decoded_line.h"

namespace qh {
namespace {

using namespace test;
using Texts = std::vector<std::string>;

// Callers list only the words after the command; the vector is taken by value, so the inserted
// name changes only this copy.
McpArgs mcp(std::vector<std::string> args) {
  args.insert(args.begin(), "mcp");
  return decoded<McpArgs>(args);
}

// Decodes the line and returns its subcommand as the alternative V. With no subcommand it records
// a test failure and returns a default-built V, so the calling test goes on and its own checks
// report which fields differ.
template <typename V>
V mcp_sub(std::vector<std::string> args) {
  McpArgs rec = mcp(std::move(args));
  if (!rec.command) {
    ADD_FAILURE() << "no subcommand";
    return V{};
  }
  return alternative<V>(*rec.command);
}

// With no subcommand, every option is unset except client, which defaults to "stdio". The later
// checks show that a scope value is never split or trimmed here, and that options given before a
// subcommand name stay on the parent record.
TEST(McpCommandLine, WithoutSubcommandServesStdio) {
  auto bare = mcp({});
  EXPECT_FALSE(bare.command.has_value());
  EXPECT_EQ(bare.scopes, Texts{});
  EXPECT_EQ(bare.socket, std::nullopt);
  EXPECT_EQ(bare.client, "stdio");
  EXPECT_EQ(bare.broker, std::nullopt);
  EXPECT_EQ(bare.chat, std::nullopt);

  // Each --scope stays whole: the server splits at commas.
  EXPECT_EQ(mcp({"--scope", "read,write", "--scope", "admin"}).scopes, (Texts{"read,write", "admin"}));
  // Even a value that is only a comma and spaces passes through unchanged; it is neither refused
  // nor emptied.
  EXPECT_EQ(mcp({"--scope", " , "}).scopes, Texts{" , "});

  // The attached form --client=VALUE decodes like a separate value, and --broker and --chat take
  // values even though help hides them.
  auto full = mcp({"--socket", "/tmp/q/control.sock", "--client=codex", "--broker", "x", "--chat", "y"});
  EXPECT_EQ(full.socket, std::filesystem::path("/tmp/q/control.sock"));
  EXPECT_EQ(full.client, "codex");
  EXPECT_EQ(full.broker, "x");
  EXPECT_EQ(full.chat, "y");
  EXPECT_FALSE(full.command.has_value());

  // Options of `mcp` before the subcommand name are kept beside it.
  auto before = mcp({"--client", "codex", "--scope", "read", "serve"});
  EXPECT_EQ(before.client, "codex");
  EXPECT_EQ(before.scopes, Texts{"read"});
  // ASSERT ends the test if the subcommand is absent, because the next check dereferences it.
  ASSERT_TRUE(before.command.has_value());
  EXPECT_TRUE(std::holds_alternative<ServeArgs>(before.command->value));
}

// Pins the serve defaults, for example a body limit of 1048576 bytes (1 MiB), 16 workers, 120
// requests and 10 auth failures per minute. Changing a default in the tree changes these numbers.
TEST(McpCommandLine, ServeDecodes) {
  auto bare = mcp_sub<ServeArgs>({"serve"});
  EXPECT_EQ(bare.bind, "127.0.0.1:8090");
  EXPECT_FALSE(bare.allow_lan);
  EXPECT_FALSE(bare.behind_tls_proxy);
  EXPECT_EQ(bare.trusted_proxies, Texts{});
  EXPECT_EQ(bare.cors_origins, Texts{});
  EXPECT_EQ(bare.max_body_bytes, 1048576u);
  EXPECT_EQ(bare.workers, 16u);
  EXPECT_EQ(bare.requests_per_minute, 120u);
  EXPECT_EQ(bare.auth_failures_per_minute, 10u);
  EXPECT_FALSE(bare.expose_desktop);

  // Every option is set at an edge: zero for the counts and the body limit, and 4294967295 (the
  // largest 32-bit unsigned value) for the request rate. Repeated --trusted-proxy and
  // --cors-origin values are kept whole and in order, even when one holds a comma.
  auto full = mcp_sub<ServeArgs>({"serve", "--bind", "localhost:9000", "--allow-lan", "--behind-tls-proxy",
                                  "--trusted-proxy", "10.0.0.1,10.0.0.2", "--trusted-proxy", "10.1.0.0/16",
                                  "--cors-origin", "https://a.example", "--cors-origin", "https://b.example",
                                  "--max-body-bytes", "0", "--workers", "0", "--requests-per-minute", "4294967295",
                                  "--auth-failures-per-minute", "0", "--expose-desktop"});
  EXPECT_EQ(full.bind, "localhost:9000");  // resolved by the server, not here
  EXPECT_TRUE(full.allow_lan && full.behind_tls_proxy && full.expose_desktop);
  EXPECT_EQ(full.trusted_proxies, (Texts{"10.0.0.1,10.0.0.2", "10.1.0.0/16"}));
  EXPECT_EQ(full.cors_origins, (Texts{"https://a.example", "https://b.example"}));
  EXPECT_EQ(full.max_body_bytes, 0u);
  EXPECT_EQ(full.workers, 0u);
  EXPECT_EQ(full.requests_per_minute, 4294967295u);
  EXPECT_EQ(full.auth_failures_per_minute, 0u);
  // There is no syntax check at decode time, so text that is not an address at all decodes
  // unchanged.
  EXPECT_EQ(mcp_sub<ServeArgs>({"serve", "--bind", "not an address"}).bind, "not an address");
}

// Event names are kept as given, with no check against known kinds, as the unknown third name
// shows. The test flag defaults to false.
TEST(McpCommandLine, NotifyAndReceiptsDecode) {
  auto bare = mcp_sub<McpCommand::Notify>({"notify"});
  EXPECT_EQ(bare.url, std::nullopt);
  EXPECT_EQ(bare.secret_env, std::nullopt);
  EXPECT_EQ(bare.events, Texts{});
  EXPECT_FALSE(bare.test);
  auto full = mcp_sub<McpCommand::Notify>({"notify", "--url", "https://h.example:8644/webhooks/quillhart",
                                           "--secret-env", "HOOK_SECRET", "--event", "run_finished", "--event",
                                           "limit_hit", "--event", "no_such_kind", "--test"});
  EXPECT_EQ(full.url, "https://h.example:8644/webhooks/quillhart");
  EXPECT_EQ(full.secret_env, "HOOK_SECRET");
  EXPECT_EQ(full.events, (Texts{"run_finished", "limit_hit", "no_such_kind"}));
  EXPECT_TRUE(full.test);

  // receipts defaults its limit to 20 and its project to unset.
  auto receipts = mcp_sub<McpCommand::Receipts>({"receipts"});
  EXPECT_EQ(receipts.limit, 20u);
  EXPECT_EQ(receipts.project, std::nullopt);
  // A leading plus sign is accepted, so "+5" reads as 5, and zero is allowed as a limit.
  EXPECT_EQ(mcp_sub<McpCommand::Receipts>({"receipts", "--limit", "+5"}).limit, 5u);
  EXPECT_EQ(mcp_sub<McpCommand::Receipts>({"receipts", "--limit", "0"}).limit, 0u);
  // The leading tilde stays in the path, because nothing at decode time expands it.
  EXPECT_EQ(mcp_sub<McpCommand::Receipts>({"receipts", "--project", "~/src/app"}).project, "~/src/app");
}

// Each pair is a command line and a fragment its error must contain. Parent options are refused
// after a subcommand, and single-valued options refuse repeats. "-1" as a separate word counts as
// a missing value, while the attached --limit=-1 reaches the number parser and is refused as
// invalid. 18446744073709551616 is one past the largest 64-bit unsigned value and 4294967296 one
// past the largest 32-bit one. The invalid byte in --secret-env is echoed as the UTF-8 replacement
// character.
TEST(McpCommandLine, UsageErrors) {
  // An empty --socket value is refused as invalid rather than missing, and --allow-lan=yes shows
  // that flags never take an attached value.
  expect_refused({
      {{"mcp", "bogus"}, "unrecognized subcommand 'bogus'"},
      {{"mcp", "serve", "--client", "codex"}, "unexpected argument '--client' found"},
      {{"mcp", "receipts", "--scope", "read"}, "unexpected argument '--scope' found"},
      {{"mcp", "serve", "extra"}, "unexpected argument 'extra' found"},
      {{"mcp", "--client", "a", "--client", "b"}, "the argument '--client <CLIENT>' cannot be used multiple times"},
      {{"mcp", "--socket"}, "a value is required for '--socket <SOCKET>' but none was supplied"},
      {{"mcp", "--socket", ""}, "invalid value '' for '--socket <SOCKET>'"},
      {{"mcp", "--scope"}, "a value is required for '--scope <SCOPES>'"},
      {{"mcp", "--broker", "a", "--broker", "b"}, "cannot be used multiple times"},
      {{"mcp", "--chat"}, "a value is required for '--chat <CHAT>'"},
      {{"mcp", "receipts", "--limit", "-1"}, "a value is required for '--limit <LIMIT>'"},
      {{"mcp", "receipts", "--limit=-1"}, "invalid value '-1' for '--limit <LIMIT>'"},
      {{"mcp", "receipts", "--limit", "ten"}, "invalid value 'ten' for '--limit <LIMIT>'"},
      {{"mcp", "receipts", "--limit", "18446744073709551616"}, "invalid value '18446744073709551616'"},
      {{"mcp", "receipts", "--project", "a", "--project", "b"}, "cannot be used multiple times"},
      {{"mcp", "serve", "--requests-per-minute", "4294967296"},
       "invalid value '4294967296' for '--requests-per-minute <REQUESTS_PER_MINUTE>'"},
      {{"mcp", "serve", "--auth-failures-per-minute", "4294967296"}, "--auth-failures-per-minute"},
      {{"mcp", "serve", "--workers", "sixteen"}, "invalid value 'sixteen' for '--workers <WORKERS>'"},
      {{"mcp", "serve", "--max-body-bytes", "18446744073709551616"}, "--max-body-bytes <MAX_BODY_BYTES>"},
      {{"mcp", "serve", "--bind", "a", "--bind", "b"}, "the argument '--bind <BIND>' cannot be used multiple times"},
      {{"mcp", "serve", "--allow-lan=yes"}, "unexpected value 'yes' for '--allow-lan' found"},
      {{"mcp", "notify", "--test", "--test"}, "the argument '--test' cannot be used multiple times"},
      {{"mcp", "notify", "--url"}, "a value is required for '--url <URL>'"},
      {{"mcp", "notify", "--secret-env", std::string("\xff")}, "invalid value '\xEF\xBF\xBD' for '--secret-env"},
  });
}

// The three ways of asking for help must all print the same opening. Each must list exactly serve,
// notify, receipts and help in that order, show the visible options and the client default, and
// mention neither hidden option, not even as a substring.
TEST(McpCommandLine, HelpHidesBrokerAndChat) {
  for (const auto& text : {help_page({"mcp", "--help"}), help_page({"mcp", "-h"}), help_page({"help", "mcp"})}) {
    // rfind from position 0 can only match at the start, so comparing its result with 0 checks
    // that the page begins with this text.
    EXPECT_EQ(text.rfind("Serve Quillhart as an MCP server on stdio (Claude Code, Codex, Grok Build, Hermes), or "
                         "manage its webhook and receipts\n\nUsage: quillhart mcp [OPTIONS] [COMMAND]\n",
                         0),
              0u)
        << text;
    EXPECT_EQ(listed_subcommands(text), (Texts{"serve", "notify", "receipts", "help"}));
    for (const char* shown : {"--scope <SCOPES>", "--socket <SOCKET>", "--client <CLIENT>", "[default: stdio]"}) {
      EXPECT_NE(text.find(shown), std::string::npos) << shown;
    }
    EXPECT_EQ(text.find("broker"), std::string::npos) << text;
    EXPECT_EQ(text.find("chat"), std::string::npos) << text;
  }
  // Nor does the usage line of an error name them.
  auto stop = early_exit({"mcp", "--broker"});
  // The position of the full plain usage line must equal the position of the first "Usage:", which
  // shows that the first usage line printed names no hidden option.
  EXPECT_EQ(stop.text.find("Usage: quillhart mcp [OPTIONS] [COMMAND]\n"), stop.text.find("Usage:")) << stop.text;

  // The serve page must begin with its about text, which describes the bearer-key auth and the
  // deprecated environment token.
  const std::string serve = help_page({"mcp", "serve", "-h"});
  EXPECT_EQ(serve.rfind("Serve remote MCP over HTTP for hosted agents and other machines. Auth: `Authorization: "
                        "Bearer <API key>` from `quillhart admin key create` (or the deprecated "
                        "$QUILLHART_MCP_TOKEN). Fails closed\n",
                        0),
            0u);
  for (const char* shown : {"--bind <BIND>", "--allow-lan", "--behind-tls-proxy", "--trusted-proxy <TRUSTED_PROXIES>",
                            "--cors-origin <CORS_ORIGINS>", "--max-body-bytes <MAX_BODY_BYTES>", "--workers <WORKERS>",
                            "--requests-per-minute <REQUESTS_PER_MINUTE>",
                            "--auth-failures-per-minute <AUTH_FAILURES_PER_MINUTE>", "--expose-desktop"}) {
    EXPECT_NE(serve.find(shown), std::string::npos) << shown;
  }
  // The default is looked for in what help_line returns for --limit, not anywhere on the whole
  // page.
  EXPECT_NE(help_line(help_page({"mcp", "receipts", "-h"}), "--limit <LIMIT>").find("[default: 20]"), std::string::npos);
  // The repeatable --event option shows its value name in the plural form EVENTS.
  EXPECT_NE(help_page({"mcp", "notify", "-h"}).find("--event <EVENTS>"), std::string::npos);
}

// A subcommand the decoder does not know is refused: reading it as "no
// subcommand" would start the stdio server for a line that asked otherwise.
TEST(McpDecoding, UnknownSubcommandIsRefusedNotServed) {
  // Mirrors the mcp options but adds a subcommand named stdio that the decoder has no alternative
  // for. The parser matches it, so only mcp_args_from_arg_matches can refuse it.
  CommandSpec root("quillhart");
  root.subcommand(CommandSpec("mcp")
                      .arg(ArgSpec::option("scopes", text_value()).with_long("scope").make_repeatable())
                      .arg(ArgSpec::option("socket", path_value()))
                      .arg(ArgSpec::option("client", text_value()).with_default("stdio"))
                      .arg(ArgSpec::option("broker", text_value()))
                      .arg(ArgSpec::option("chat", text_value()))
                      .subcommand(CommandSpec("stdio")));
  ParseOutcome parsed = parse_command_line(root, {"mcp", "stdio"}, "quillhart");
  ASSERT_EQ(parsed.kind, ParseOutcome::Kind::Matched) << parsed.text;
  // Takes the mcp level out of the root matches; its second member holds that level's matches,
  // which are what the decoder reads.
  auto sub = parsed.matches.remove_subcommand();
  ASSERT_TRUE(sub);
  auto decoded = mcp_args_from_arg_matches(sub->second);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().to_string(), "the subcommand 'stdio' wasn't recognized");
}

}  // namespace
}  // namespace qh
