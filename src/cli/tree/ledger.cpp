// ledger: the handoff receipts of this workspace.

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"

namespace qh {

CommandSpec build_ledger_command() {
  return CommandSpec("ledger")
      .with_about("Inspect the handoff receipt ledger for this workspace")
      .require_subcommand()
      .subcommand(CommandSpec("ls")
                      .with_about("List handoff receipts for this workspace, newest first")
                      .arg(ArgSpec::option("limit", u64_value()).with_default("20")))
      .subcommand(CommandSpec("export")
                      .with_about("Export every receipt as JSONL")
                      .arg(ArgSpec::positional("path", path_value()).make_required()));
}

Result<LedgerCommand> ledger_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  if (name == "ls") {
    QH_TRY_ASSIGN(limit, take_required<uint64_t>(args, "limit"));
    return LedgerCommand{LedgerCommand::Ls{limit}};
  }
  if (name == "export") {
    QH_TRY_ASSIGN(path, take_required<std::filesystem::path>(args, "path"));
    return LedgerCommand{LedgerCommand::Export{std::move(path)}};
  }
  return invalid_subcommand_error(name);
}

}  // namespace qh
