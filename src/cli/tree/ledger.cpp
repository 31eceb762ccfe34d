// ledger: the handoff receipts of this workspace.

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"

namespace qh {

// `list` is a hidden second name for `ls`, with the same "limit" option and the same default "20",
// so both names decode alike.
CommandSpec build_ledger_command() {
  return command_family("ledger", "Inspect the handoff receipt ledger for this workspace")
      .subcommand(subcommand_of("ls", "List handoff receipts for this workspace, newest first",
                                ArgSpec::option("limit", u64_value()).with_default("20")))
      .subcommand(subcommand_of("export", "Export every receipt as JSONL", required_path("path")))
      // Task reports point here by this name; it lists as `ls` does.
      .subcommand(subcommand_of("list", "List handoff receipts for this workspace, newest first",
                                ArgSpec::option("limit", u64_value()).with_default("20"))
                      .make_hidden());
}

Result<LedgerCommand> ledger_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  // limit is taken as required yet may be omitted on the command line, because its default "20"
  // always leaves a value to take.
  if (name == "ls" || name == "list") return take_record<LedgerCommand, LedgerCommand::Ls, uint64_t>(args, "limit");
  // export has no default, so its path must be given.
  if (name == "export") return take_record<LedgerCommand, LedgerCommand::Export, std::filesystem::path>(args, "path");
  return invalid_subcommand_error(name);
}

}  // namespace qh
