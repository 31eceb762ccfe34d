#include "cli/run_command.h"

#include <filesystem>
#include <ostream>
#include <system_error>
#include <utility>

#include "adapters/agent_kind.h"
#include "cli/decode.h"
#include "cli/dispatch.h"
#include "cli/parser.h"
#include "cli/tree/root.h"
#include "core/command_context.h"
#include "core/data_home.h"
#include "core/paths.h"
#include "core/program_end.h"
#include "core/text.h"
#include "logging/logging.h"

namespace qh {

std::vector<std::string> rewrite_arguments(std::vector<std::string> args) {
  if (args.size() < 2 || !is_valid_utf8(args[1])) return args;
  if (args[1] == "/switch") {
    args[1] = "switch";
  } else if (agent_kind_parse(args[1]).ok()) {
    args.insert(args.begin() + 1, "run");
  }
  return args;
}

std::string program_name_from(std::string_view argv0) {
  const std::string name = std::filesystem::path(std::string(argv0)).filename().string();
  if (name.empty() || !is_valid_utf8(name)) return "quillhart";
  return name;
}

std::variant<Cli, EarlyExit> read_command_line(std::vector<std::string> args) {
  args = rewrite_arguments(std::move(args));
  const std::string bin = args.empty() ? std::string("quillhart") : program_name_from(args[0]);
  if (!args.empty()) args.erase(args.begin());

  // The version alone is answered before the command tree is built, which is
  // most of what the program does before a command starts.
  if (args.size() == 1 && (args[0] == "-V" || args[0] == "--version")) {
    return EarlyExit{0, std::string(kCliProgramName) + " " + QUILLHART_VERSION + "\n", false};
  }
  const CommandSpec& tree = cli_command_tree();
  ParseOutcome parsed = parse_command_line(tree, args, bin);
  if (parsed.kind != ParseOutcome::Kind::Matched) {
    return EarlyExit{parsed.exit_status(), std::move(parsed.text), parsed.kind == ParseOutcome::Kind::UsageError};
  }
  // Decoding consumes the parse result; the usage of a decoding error is
  // that of the deepest command the line chose.
  const std::vector<std::string> chosen = parsed.matches.leaf_path();
  auto cli = cli_from_arg_matches(parsed.matches);
  if (!cli.ok()) return EarlyExit{2, format_usage_error(tree, chosen, cli.error().to_string(), bin), true};
  return std::move(cli).value();
}

namespace {

[[noreturn]] void finish_early(const EarlyExit& stop) {
  // A usage error quotes what was typed, and help names the program as it
  // was started: both go out through the process's streams, where the one
  // control-character rule keeps their layout. A closed or broken output
  // must not turn help into a failure; the text is simply lost.
  const ProcessStreams streams = process_output_streams();
  std::ostream& stream = stop.to_stderr ? streams.err : streams.out;
  stream << stop.text;
  stream.flush();
  end_program(stop.status);
}

Result<std::filesystem::path> current_directory() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return AppError::from_errno(ec.value());
  return resolve_absolute_path(cwd);
}

}  // namespace

Status run_cli(int argc, char** argv) {
  std::variant<Cli, EarlyExit> line = read_command_line(std::vector<std::string>(argv, argv + argc));
  if (auto* stop = std::get_if<EarlyExit>(&line)) finish_early(*stop);
  Cli cli = std::move(std::get<Cli>(line));

  logging_setup(cli.log_format, quillhart_home_dir());
  QH_TRY_ASSIGN(cwd, current_directory());
  CommandContext ctx = command_context_for_process(std::move(cwd));
  const Commands command = cli.command ? std::move(*cli.command) : Commands{OpenArgs{}};
  Status handled = dispatch_command(command, ctx);
  Status written = finish_command_output(ctx);
  // The handler's own failure says more than the output lost after it.
  if (!handled.ok()) return handled;
  return written;
}

}  // namespace qh
