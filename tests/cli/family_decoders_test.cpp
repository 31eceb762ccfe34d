// The decoders of ledger, cost-cap, pr, profile, provider, steer, remote,
// admin, service and automation against trees that disagree with them: the
// three decoding errors they fall back on, never a half-filled record. A
// record of several required values names the first one missing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/decode.h"
#include "cli/parser.h"
#include "cli/value_parsers.h"
#include "cli/values.h"

namespace qh {
namespace {

// Every id the decoders read, none required or defaulted, plus subcommand
// names the decoders do not know.
CommandSpec loose_tree() {
  auto text = [](const char* id) { return ArgSpec::positional(id, text_value()); };
  CommandSpec root("quillhart");
  root.subcommand(CommandSpec("ledger")
                      .subcommand(CommandSpec("ls").arg(ArgSpec::option("limit", u64_value())))
                      .subcommand(CommandSpec("export").arg(ArgSpec::positional("path", path_value())))
                      .subcommand(CommandSpec("prune")));
  root.subcommand(CommandSpec("cost-cap").subcommand(CommandSpec("resume").arg(text("session"))));
  root.subcommand(CommandSpec("pr").subcommand(CommandSpec("fix")
                                                   .arg(ArgSpec::positional("number", u64_value()))
                                                   .arg(ArgSpec::option("agent", agent_kind_value_parser()))
                                                   .arg(ArgSpec::option("remote", text_value()))));
  root.subcommand(CommandSpec("profile").subcommand(
      CommandSpec("add").arg(text("name")).arg(ArgSpec::option("agent", agent_kind_value_parser()))));
  root.subcommand(CommandSpec("provider").subcommand(
      CommandSpec("add").arg(text("name")).arg(ArgSpec::option("base_url", text_value()))));
  root.subcommand(CommandSpec("steer").subcommand(
      CommandSpec("reorder").arg(text("session")).arg(text("id")).arg(ArgSpec::positional("index", u64_value()))));
  root.subcommand(CommandSpec("remote")
                      .subcommand(CommandSpec("add")
                                      .arg(text("label"))
                                      .arg(text("ssh_host"))
                                      .arg(ArgSpec::positional("workspace", path_value()))
                                      .arg(ArgSpec::option("binary", text_value())))
                      .subcommand(CommandSpec("read").arg(text("host")).arg(text("session")).arg(
                          ArgSpec::option("from", u64_value())))
                      .subcommand(CommandSpec("status").arg(text("host")).arg(text("request_id"))));
  root.subcommand(CommandSpec("admin")
                      .subcommand(CommandSpec("key").subcommand(
                          CommandSpec("rotate").arg(text("id")).arg(ArgSpec::option("expires", text_value()))))
                      .subcommand(CommandSpec("repo").subcommand(
                          CommandSpec("grant").arg(ArgSpec::option("tenant", text_value())).arg(text("target")))));
  root.subcommand(CommandSpec("service").subcommand(
      CommandSpec("run")
          .arg(ArgSpec::option("what", service_what_value_parser()))
          .arg(ArgSpec::option("bind", socket_address_value_parser()))));
  root.subcommand(CommandSpec("automation")
                      .subcommand(CommandSpec("scheduler").subcommand(CommandSpec("pause")))
                      .subcommand(CommandSpec("runs").subcommand(CommandSpec("import")))
                      .subcommand(CommandSpec("new").arg(ArgSpec::option("template", text_value()))));
  return root;
}

TEST(FamilyDecoders, ErrorsWhenTreeAndDecoderDisagree) {
  struct FamilyDecodersCase {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<FamilyDecodersCase> cases = {
      {{"ledger"}, "a subcommand is required but one was not provided"},
      {{"ledger", "prune"}, "the subcommand 'prune' wasn't recognized"},
      {{"ledger", "ls"}, "the following required argument was not provided: limit"},
      {{"ledger", "export"}, "the following required argument was not provided: path"},
      {{"cost-cap"}, "a subcommand is required but one was not provided"},
      {{"cost-cap", "resume"}, "the following required argument was not provided: session"},
      {{"pr"}, "a subcommand is required but one was not provided"},
      {{"pr", "fix", "--remote", "origin"}, "the following required argument was not provided: agent"},
      {{"pr", "fix", "--agent", "claude"}, "the following required argument was not provided: remote"},
      {{"profile", "add", "--agent", "codex"}, "the following required argument was not provided: name"},
      {{"profile", "add", "p"}, "the following required argument was not provided: agent"},
      {{"provider", "add", "p"}, "the following required argument was not provided: base_url"},
      {{"steer", "reorder", "s1", "m1"}, "the following required argument was not provided: index"},
      {{"steer", "reorder"}, "the following required argument was not provided: session"},
      {{"remote", "add"}, "the following required argument was not provided: label"},
      {{"remote", "add", "l", "h", "--binary", "qh"}, "the following required argument was not provided: workspace"},
      {{"remote", "add", "l", "h", "/w"}, "the following required argument was not provided: binary"},
      {{"remote", "read", "h"}, "the following required argument was not provided: session"},
      {{"remote", "read", "h", "s"}, "the following required argument was not provided: from"},
      {{"remote", "status", "h"}, "the following required argument was not provided: request_id"},
      {{"admin", "key", "rotate", "--expires", "1d"}, "the following required argument was not provided: id"},
      {{"admin", "key", "rotate", "k"}, "the following required argument was not provided: expires"},
      {{"admin", "repo", "grant", "r"}, "the following required argument was not provided: tenant"},
      {{"service", "run", "--bind", "127.0.0.1:8090"}, "the following required argument was not provided: what"},
      {{"service", "run", "--what", "mcp-serve"}, "the following required argument was not provided: bind"},
      {{"automation", "scheduler"}, "a subcommand is required but one was not provided"},
      {{"automation", "scheduler", "pause"}, "the subcommand 'pause' wasn't recognized"},
      {{"automation", "runs"}, "a subcommand is required but one was not provided"},
      {{"automation", "runs", "import"}, "the subcommand 'import' wasn't recognized"},
      {{"automation", "new"}, "the following required argument was not provided: template"},
  };
  const CommandSpec root = loose_tree();
  for (const auto& c : cases) {
    ParseOutcome parsed = parse_command_line(root, c.args, "quillhart");
    ASSERT_EQ(parsed.kind, ParseOutcome::Kind::Matched) << parsed.text;
    auto decoded = commands_from_arg_matches(parsed.matches);
    ASSERT_FALSE(decoded.ok()) << c.message;
    EXPECT_EQ(decoded.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace qh
