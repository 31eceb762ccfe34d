#include "handoff/ledger_command.h"

#include <cerrno>
#include <ctime>
#include <fmt/format.h>
#include <ostream>

#include "core/files.h"
#include "core/text.h"
#include "core/clock.h"
#include "handoff/export_target.h"
#include "handoff/ledger.h"
#include "platform/platform.h"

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

// The refusal of an export whose target's name it may not take, naming
// the target as typed: this workspace's live ledger ("onto itself"), any
// other file the program keeps (another workspace's ledger or lock, any
// other file in a workspace's `.quillhart`, anything in the data home or its
// own path); a link, a folder and anything that is not a regular file with
// a single name as the system or the ledger's own check tells them.
AppError export_refusal(const ExportTargetRefused& refused, const std::filesystem::path& cwd,
                        const std::filesystem::path& data_home, const std::string& typed) {
  const std::string creating = fmt::format("could not create export {}", typed);
  switch (refused.why) {
    case ExportRefusal::kKeptFile: break;
    case ExportRefusal::kLink: return AppError::from_errno(ELOOP, creating);
    case ExportRefusal::kFolder: return AppError::from_errno(EISDIR, creating);
    case ExportRefusal::kNotRegular:
    case ExportRefusal::kSecondName: return AppError(kLedgerFileRefused).context(creating);
  }
  const KeptFile& kept = *refused.kept;
  if (kept.kind == KeptFileKind::kLiveLedger && kept_file_in(kept, ledger_path(cwd).parent_path())) {
    return AppError(fmt::format("cannot export the ledger onto itself: {} is the workspace's live ledger", typed));
  }
  return AppError(
      fmt::format("cannot export the ledger onto {}: it is {}", typed, kept_file_description(kept, data_home)));
}

// The export's folder is opened before anything is written, following
// links on the way; only the export's own name is never followed. It is
// flushed once here, so that a folder that cannot be flushed fails the
// export before a byte of it is written.
Status run_export(const LedgerCommand::Export& ex, const std::filesystem::path& cwd,
                  const std::filesystem::path& data_home, std::ostream& out) {
  QH_TRY_ASSIGN(lock, ledger_lock(cwd));
  QH_TRY_ASSIGN(entries, ledger_read_entries(lock, cwd));

  const std::string typed = ex.path.string();
  auto opened = open_export_target(ex.path.is_absolute() ? ex.path : cwd / ex.path);
  if (!opened.ok()) return std::move(opened).error().context(fmt::format("could not create export {}", typed));
  const ExportTarget target = std::move(opened).value();
  if (auto s = platform::full_sync_fd(target.dir.get()); !s.ok()) {
    return std::move(s).error().context(
        fmt::format("could not persist ledger directory {}", display_path(target.path.parent_path())));
  }
  if (auto refused = judge_export_target(target, data_home)) return export_refusal(*refused, cwd, data_home, typed);

  auto created = AtomicFile::open(target.path, export_write_options(target));
  if (!created.ok()) return std::move(created).error().context(fmt::format("could not create export {}", typed));
  AtomicFile file = std::move(created).value();
  for (const auto& e : entries) {
    QH_TRY_ASSIGN(line, ledger_entry_to_json_line(e));
    if (auto s = file.write(line + "\n"); !s.ok()) {
      return std::move(s).error().context(fmt::format("could not write export {}", typed));
    }
  }
  // Judged again as the name is taken: whatever came to stand there since
  // is refused rather than replaced.
  if (auto refused = judge_export_target(target, data_home)) return export_refusal(*refused, cwd, data_home, typed);
  if (auto s = file.commit(); !s.ok()) {
    return std::move(s).error().context(fmt::format("could not write export {}", typed));
  }
  lock.release();
  out << fmt::format("Exported {} receipts to {}\n", entries.size(), escape_control_chars(typed));
  return ok_status();
}

}  // namespace

Status ledger_command_run(const LedgerCommand& cmd, CommandContext& ctx) {
  if (const auto* ls = std::get_if<LedgerCommand::Ls>(&cmd.command)) return run_ls(*ls, ctx.cwd, ctx.out);
  return run_export(std::get<LedgerCommand::Export>(cmd.command), ctx.cwd, ctx.data_home, ctx.out);
}

}  // namespace qh
