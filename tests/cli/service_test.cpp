/*
 * Checks how the command-line tree decodes the update and service commands, which argument mixes
 * it refuses and with what message, and what its help pages and shared default texts show. Each
 * test passes an argument vector to the shared case helpers and compares the decoded record or the
 * text produced. Service subcommands are decoded into one variant inside ServiceArgs, so
 * service_sub pulls out the alternative a test expects and reports any other as a failure.
 * Expected bind addresses are built with parse_socket_address, so tests compare SocketAddress
 * values rather than strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "cli/command_line_cases.h"
#include "cli/tree/service.h"
#include "core/socket_address.h"

namespace qh::test {
namespace {


// A text that does not parse records a failure naming it and yields a default SocketAddress, so
// the caller's EXPECT_EQ still runs instead of the test stopping.
SocketAddress address(const std::string& text) {
  auto a = parse_socket_address(text);
  EXPECT_TRUE(a.ok()) << text;
  return a.ok() ? a.value() : SocketAddress{};
}

// If the decoded variant holds another alternative, the failure gives its index and a
// value-initialized V is returned, so the caller's checks fail instead of dereferencing null.
template <typename V>
V service_sub(const std::vector<std::string>& args) {
  ServiceArgs rec = decoded<ServiceArgs>(args);
  V* v = std::get_if<V>(&rec.command.value);
  if (!v) {
    ADD_FAILURE() << "another subcommand, variant " << rec.command.value.index();
    return V{};
  }
  return *v;
}

// Absent flags decode to false and an absent --base-url to nullopt, while an explicit empty value
// is kept as "" and stays distinct from nullopt.
TEST(UpdateCommandLine, Decodes) {
  auto none = decoded<UpdateArgs>({"update"});
  EXPECT_FALSE(none.check || none.json || none.yes || none.rollback || none.force);
  EXPECT_EQ(none.base_url, std::nullopt);

  auto check = decoded<UpdateArgs>({"update", "--check", "--json"});
  EXPECT_TRUE(check.check);
  EXPECT_TRUE(check.json);

  auto yes = decoded<UpdateArgs>({"update", "-y", "--force"});
  EXPECT_TRUE(yes.yes);
  EXPECT_TRUE(yes.force);
  EXPECT_FALSE(yes.check);

  auto back = decoded<UpdateArgs>({"update", "--rollback", "--force", "--yes"});
  EXPECT_TRUE(back.rollback);
  EXPECT_TRUE(back.force);
  EXPECT_TRUE(back.yes);
  EXPECT_EQ(back.base_url, std::nullopt);

  // Both the --opt=value and the two-argument forms are accepted, and the value is kept as given,
  // so a plain directory path passes as well as a URL.
  EXPECT_EQ(decoded<UpdateArgs>({"update", "--base-url=/srv/releases"}).base_url, "/srv/releases");
  EXPECT_EQ(decoded<UpdateArgs>({"update", "--check", "--base-url", "http://127.0.0.1:9/"}).base_url,
            "http://127.0.0.1:9/");
  EXPECT_EQ(decoded<UpdateArgs>({"update", "--base-url", ""}).base_url, "");
}

// --json needs --check; --check conflicts with --yes and --rollback in either order; a flag counts
// as repeated even when given once by its short alias and once by its long name.
TEST(UpdateCommandLine, UsageErrors) {
  expect_refused({
      {{"update", "--json"}, "the following required arguments were not provided:\n  --check"},
      {{"update", "--check", "--yes"}, "the argument '--check' cannot be used with '--yes'"},
      {{"update", "--yes", "--check"}, "the argument '--check' cannot be used with '--yes'"},
      {{"update", "--rollback", "--check"}, "the argument '--check' cannot be used with '--rollback'"},
      {{"update", "-y", "--check", "--json"}, "cannot be used with"},
      {{"update", "--base-url"}, "a value is required for '--base-url <URL>'"},
      {{"update", "--force", "--force"}, "the argument '--force' cannot be used multiple times"},
      {{"update", "-y", "--yes"}, "cannot be used multiple times"},
      {{"update", "now"}, "unexpected argument 'now' found"},
  });
}

TEST(ServiceCommandLine, SubcommandsDecode) {
  auto install = service_sub<InstallArgs>({"service", "install"});
  EXPECT_EQ(install.what, ServiceWhat::McpServe);
  EXPECT_EQ(install.bind, address("127.0.0.1:8090"));
  EXPECT_FALSE(install.at_login);
  EXPECT_FALSE(install.system_print);

  auto custom = service_sub<InstallArgs>(
      {"service", "install", "--what", "mcp-serve", "--bind", "[::1]:8090", "--at-login", "--system-print"});
  EXPECT_EQ(custom.bind, address("[::1]:8090"));
  EXPECT_EQ(custom.bind.family, SocketAddress::Family::V6);
  EXPECT_TRUE(custom.at_login);
  EXPECT_TRUE(custom.system_print);
  // The tree does not insist on loopback; the service command does.
  EXPECT_EQ(service_sub<InstallArgs>({"service", "install", "--bind=0.0.0.0:80"}).bind, address("0.0.0.0:80"));

  // The subcommands without options, by their place in the record.
  const std::vector<std::pair<std::string, size_t>> plain = {{"start", 1}, {"stop", 2}, {"restart", 3}, {"uninstall", 5}};
  // These subcommands carry no fields, so only the variant index is compared; reordering the
  // ServiceCommand alternatives fails this loop and names the subcommand.
  for (const auto& [sub, index] : plain) {
    EXPECT_EQ(decoded<ServiceArgs>({"service", sub}).command.value.index(), index) << sub;
  }
  EXPECT_FALSE(service_sub<ServiceCommand::Status>({"service", "status"}).json);
  EXPECT_TRUE(service_sub<ServiceCommand::Status>({"service", "status", "--json"}).json);

  // The default is 50, and -n, --lines and the attached -n200 all give the same value.
  EXPECT_EQ(service_sub<ServiceCommand::Logs>({"service", "logs"}).lines, 50u);
  EXPECT_EQ(service_sub<ServiceCommand::Logs>({"service", "logs", "-n", "200"}).lines, 200u);
  EXPECT_EQ(service_sub<ServiceCommand::Logs>({"service", "logs", "--lines", "200"}).lines, 200u);
  EXPECT_EQ(service_sub<ServiceCommand::Logs>({"service", "logs", "-n200"}).lines, 200u);

  auto run = service_sub<ServiceCommand::Run>({"service", "run", "--bind", "127.0.0.1:8090"});
  EXPECT_EQ(run.what, ServiceWhat::McpServe);
  EXPECT_EQ(run.bind, address("127.0.0.1:8090"));
  // The numeric %2 suffix inside the brackets is stored as scope_id 2.
  EXPECT_EQ(service_sub<ServiceCommand::Run>({"service", "run", "--bind", "[fe80::1%2]:80"}).bind.scope_id, 2u);
}

// --bind takes only a numeric host with a port: 65536 is one past the 16-bit port range, and an
// unbracketed IPv6 with a port is refused. --lines refuses fractions and 18446744073709551616, one
// past the largest 64-bit value. Options placed before a missing subcommand still end in the
// missing-subcommand error.
TEST(ServiceCommandLine, UsageErrors) {
  expect_refused({
      {{"service", "install", "--what", "mcp"}, "invalid value 'mcp' for '--what <WHAT>'\n  [possible values: mcp-serve]"},
      {{"service", "install", "--bind", "localhost:8090"},
       "invalid value 'localhost:8090' for '--bind <BIND>': invalid socket address syntax"},
      {{"service", "install", "--bind", "127.0.0.1"}, "invalid value '127.0.0.1' for '--bind <BIND>'"},
      {{"service", "install", "--bind", "127.0.0.1:65536"}, "invalid value '127.0.0.1:65536' for '--bind <BIND>'"},
      {{"service", "install", "--bind", "::1:8090"}, "invalid value '::1:8090' for '--bind <BIND>'"},
      {{"service", "run"}, "the following required arguments were not provided:\n  --bind <BIND>"},
      {{"service", "run", "--what", "mcp-serve"}, "the following required arguments were not provided:\n  --bind <BIND>"},
      {{"service", "logs", "-n", "1.5"}, "invalid value '1.5' for '--lines <LINES>'"},
      {{"service", "logs", "-n", "18446744073709551616"}, "invalid value '18446744073709551616' for '--lines <LINES>'"},
      {{"service", "logs", "-n", "1", "--lines", "2"}, "cannot be used multiple times"},
      {{"service", "start", "--json"}, "unexpected argument '--json' found"},
      {{"service", "status", "x"}, "unexpected argument 'x' found"},
      {{"service", "--json"}, "unexpected argument '--json' found"},
      {{"service", "--log-format", "json"}, "a subcommand is required but one was not provided"},
      {{"service", "enable"}, "unrecognized subcommand 'enable'"},
  });
}

// With no subcommand, the error text begins with the about line and usage, then lists the
// subcommands; run is hidden, so it is missing from this list and from --help.
TEST(ServiceCommandLine, HelpAndDefaultTexts) {
  const std::string alone = usage_error({"service"});
  EXPECT_EQ(alone.rfind("Keep `quillhart mcp serve` running as a loopback user service (systemd on Linux, launchd on "
                        "macOS)\n\nUsage: quillhart service ",
                        0),
            0u)
      << alone;
  for (const char* sub : {"install", "start", "stop", "restart", "status", "uninstall", "logs"}) {
    EXPECT_TRUE(lists_subcommand(alone, sub)) << sub;
  }
  EXPECT_FALSE(lists_subcommand(alone, "run")) << alone;
  EXPECT_FALSE(lists_subcommand(help_page({"service", "--help"}), "run"));

  // Made once: every build of the tree shows the same texts.
  EXPECT_EQ(&service_logs_default_lines(), &service_logs_default_lines());
  EXPECT_EQ(service_logs_default_lines(), "50");
  EXPECT_EQ(service_what_values_install(), "mcp-serve");
  EXPECT_EQ(service_what_values_run(), "mcp-serve");
  // The tree is built twice, and each build must show the same defaults and hidden flag;
  // find_subcommand returns nullptr when the name is absent, hence the ASSERT.
  for (int build = 0; build < 2; ++build) {
    const CommandSpec root = build_cli_command();
    const CommandSpec* service = root.find_subcommand("service");
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->find_subcommand("logs")->find_arg("lines")->default_value, "50");
    EXPECT_EQ(service->find_subcommand("install")->find_arg("what")->default_value, "mcp-serve");
    EXPECT_EQ(service->find_subcommand("run")->find_arg("what")->default_value, "mcp-serve");
    EXPECT_TRUE(service->find_subcommand("run")->hidden);
  }

  // The install page lists each --what value with its help, the same text carried by
  // service_what_value_parser's possible value.
  const std::string logs = help_page({"service", "logs", "--help"});
  EXPECT_NE(logs.find("-n, --lines <LINES>"), std::string::npos) << logs;
  EXPECT_NE(logs.find("[default: 50]"), std::string::npos) << logs;
  const std::string install = help_page({"service", "install", "--help"});
  EXPECT_NE(install.find("--what <WHAT>"), std::string::npos);
  EXPECT_NE(install.find("What to run [default: mcp-serve] [possible values: mcp-serve]"), std::string::npos)
      << install;
  EXPECT_NE(install.find("- mcp-serve: `quillhart mcp serve`: the remote MCP server, on loopback"), std::string::npos)
      << install;
  EXPECT_NE(install.find("[default: 127.0.0.1:8090]"), std::string::npos);

  // -h gives the same page as --help; the --base-url help names the environment variables tried
  // before the built-in default.
  const std::string update = help_page({"update", "-h"});
  EXPECT_EQ(update.rfind("Check for, install or roll back a checksum-verified CLI release\n", 0), 0u);
  EXPECT_NE(update.find("-y, --yes"), std::string::npos);
  EXPECT_NE(update.find("--base-url <URL>"), std::string::npos) << update;
  EXPECT_NE(update.find("Release source. Default: $QUILLHART_UPDATE_URL, then $QUILLHART_INSTALL_BASE_URL, then https://"),
            std::string::npos)
      << update;
}

}  // namespace
}  // namespace qh::test
