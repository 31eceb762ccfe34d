#include "handoff/ledger_command.h"

#include <ctime>
#include <fmt/format.h>
#include <ostream>

#include "core/clock.h"
#include "core/text.h"
#include "handoff/ledger.h"
#include "handoff/ledger_export.h"

namespace qh {

namespace {

std::string list_line(const LedgerEntry& e) {
  uint64_t redactions = 0;
  for (const auto& [_, n] : e.redactions) redactions = n > UINT64_MAX - redactions ? UINT64_MAX : redactions + n;
  // Receipt fields come from a file anyone with write access to the
  // workspace can edit: control characters are shown escaped, never sent.
  return fmt::format("{}  {} \u2192 {}  {:<11} fidelity={} redactions={} sha256={}\n", utc_minute_text(e.ts),
                     escape_control_chars(e.source_agent), escape_control_chars(e.target_agent),
                     ledger_state_name(e.status.state), escape_control_chars(e.fidelity), redactions,
                     escape_control_chars(utf8_prefix(e.prompt_sha256, 12)));
}

Status run_ls(const LedgerCommand::Ls& ls, const std::filesystem::path& cwd, std::ostream& out) {
  std::vector<LedgerEntry> entries;
  {
    QH_TRY_ASSIGN(lock, ledger_lock(cwd));
    QH_TRY_ASSIGN(read, ledger_read_entries(lock, cwd, ls.limit));
    entries = std::move(read);
    lock.release();
  }
  for (const auto& e : entries) out << list_line(e);
  return ok_status();
}

// The receipts are read, and the export written, under the ledger's lock,
// so the export holds what the ledger held at one moment.
Status run_export(const LedgerCommand::Export& ex, const CommandContext& ctx) {
  const std::filesystem::path& cwd = ctx.cwd;
  QH_TRY_ASSIGN(lock, ledger_lock(cwd));
  QH_TRY_ASSIGN(entries, ledger_read_entries(lock, cwd));
  const std::string typed = ex.path.string();
  QH_TRY_ASSIGN(target, open_ledger_export_target(typed, cwd, ctx.data_home, ctx.env));
  QH_TRY_STATUS(export_ledger_entries(entries, target));
  lock.release();
  ctx.out << fmt::format("Exported {} receipts to {}\n", entries.size(), escape_control_chars(typed));
  return ok_status();
}

}  // namespace

Status ledger_command_run(const LedgerCommand& cmd, CommandContext& ctx) {
  if (const auto* ls = std::get_if<LedgerCommand::Ls>(&cmd.command)) return run_ls(*ls, ctx.cwd, ctx.out);
  return run_export(std::get<LedgerCommand::Export>(cmd.command), ctx);
}

}  // namespace qh
