// The decoders of config, backup, daemon, attach, service and remote against
// trees that disagree with them: the safeguards the real tree never lets a
// command line reach.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/decode_rules.h"
#include "cli/parser.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"
#include "cli/values.h"

namespace qh {
namespace {

// Turns a decoder with any result type into one string: "decoded" on success, otherwise the error
// text, so cases with different decoders fit one table. Because the decoder is a template
// argument, each instantiation is a plain function that the table's std::function can hold.
template <auto decode>
std::string error_of(ArgMatches& m) {
  auto r = decode(m);
  return r.ok() ? std::string("decoded") : r.error().to_string();
}

// Each case pairs a tree that lacks, misnames or under-constrains something the decoder expects
// with a line to parse and the error the decoder must give. The parser accepts every line, so each
// message comes from the decoder alone.
TEST(OperationsDecoding, SafeguardsWhenTreeAndDecoderDisagree) {
  using Decode = std::function<std::string(ArgMatches&)>;
  struct OperationsDecodingCase {
    CommandSpec tree;
    std::vector<std::string> args;
    Decode decode;
    std::string message;
  };
  // The positional carries no required mark, so the parser lets it be absent and the decoder's own
  // check is what fires.
  auto optional_text = [](std::string id) { return ArgSpec::positional(std::move(id), text_value()); };
  // Options here have neither make_required nor a default unless one is shown, so the parser lets
  // them be absent. In the run case, what has a default, so the decoder moves on and reports bind.
  // In the install case, what has none and is reported first. The first case gives no words, and
  // its tree does not require a subcommand.
  const std::vector<OperationsDecodingCase> cases = {
      {CommandSpec("daemon").subcommand(CommandSpec("start")), {}, error_of<daemon_command_from_arg_matches>,
       "a subcommand is required but one was not provided"},
      {CommandSpec("daemon").subcommand(CommandSpec("list")), {"list"}, error_of<daemon_command_from_arg_matches>,
       "the subcommand 'list' wasn't recognized"},
      {CommandSpec("daemon").subcommand(CommandSpec("kill").arg(optional_text("id"))), {"kill"},
       error_of<daemon_command_from_arg_matches>, "the following required argument was not provided: id"},
      {CommandSpec("attach").arg(optional_text("id")).arg(ArgSpec::option("from", u64_value())), {"3f2a"},
       error_of<attach_from_arg_matches>, "the following required argument was not provided: from"},
      {CommandSpec("config").subcommand(CommandSpec("path")), {"path"}, error_of<config_command_from_arg_matches>,
       "the subcommand 'path' wasn't recognized"},
      {CommandSpec("backup").subcommand(CommandSpec("create").arg(ArgSpec::option("out", path_value()))), {"create"},
       error_of<backup_command_from_arg_matches>, "the following required argument was not provided: out"},
      {CommandSpec("backup").subcommand(
           CommandSpec("restore").arg(ArgSpec::positional("archive", path_value())).arg(ArgSpec::option("into", path_value()))),
       {"restore", "a.tar"}, error_of<backup_command_from_arg_matches>,
       "the following required argument was not provided: into"},
      {CommandSpec("service").subcommand(CommandSpec("logs").arg(ArgSpec::option("lines", u64_value()))), {"logs"},
       error_of<service_args_from_arg_matches>, "the following required argument was not provided: lines"},
      {CommandSpec("service").subcommand(CommandSpec("run")
                                             .arg(ArgSpec::option("what", service_what_value_parser()).with_default("mcp-serve"))
                                             .arg(ArgSpec::option("bind", socket_address_value_parser()))),
       {"run"}, error_of<service_args_from_arg_matches>, "the following required argument was not provided: bind"},
      {CommandSpec("service").subcommand(CommandSpec("install")
                                             .arg(ArgSpec::option("what", service_what_value_parser()))
                                             .arg(ArgSpec::option("bind", socket_address_value_parser()))),
       {"install"}, error_of<service_args_from_arg_matches>, "the following required argument was not provided: what"},
      {CommandSpec("service").subcommand(CommandSpec("enable")), {"enable"}, error_of<service_args_from_arg_matches>,
       "the subcommand 'enable' wasn't recognized"},
      {CommandSpec("remote").subcommand(CommandSpec("connect")), {"connect"}, error_of<remote_command_from_arg_matches>,
       "the subcommand 'connect' wasn't recognized"},
      {CommandSpec("remote").subcommand(CommandSpec("status").arg(optional_text("host")).arg(optional_text("request_id"))),
       {"status", "devbox"}, error_of<remote_command_from_arg_matches>,
       "the following required argument was not provided: request_id"},
      {CommandSpec("remote").subcommand(CommandSpec("resize")
                                            .arg(optional_text("host"))
                                            .arg(optional_text("session"))
                                            .arg(ArgSpec::positional("cols", u16_value()))
                                            .arg(ArgSpec::positional("rows", u16_value()))),
       {"resize", "devbox", "s1", "80"}, error_of<remote_command_from_arg_matches>,
       "the following required argument was not provided: rows"},
  };
  // Matched is asserted first: a parse failure would mean the tree itself refused the line, and
  // the case would then test the parser rather than the decoder.
  for (const auto& c : cases) {
    ParseOutcome parsed = parse_command_line(c.tree, c.args, "quillhart");
    ASSERT_EQ(parsed.kind, ParseOutcome::Kind::Matched) << parsed.text;
    EXPECT_EQ(c.decode(parsed.matches), c.message);
  }
}

}  // namespace
}  // namespace qh
