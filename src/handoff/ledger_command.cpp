#include "handoff/ledger_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fmt/format.h>
#include <ostream>

#include "core/fd_io.h"
#include "core/files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/clock.h"
#include "handoff/kept_files.h"
#include "handoff/ledger.h"
#include "logging/logging.h"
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

// Refuses an export onto a file the program keeps: this workspace's live
// ledger ("onto itself"), another workspace's ledger or lock, or anything in
// the data home. Decided on the opened folder and the name in it, before
// the file is opened, so that nothing there is created or changed.
Status refuse_kept_file(int dir_fd, const std::string& name, const std::filesystem::path& cwd,
                        const std::filesystem::path& data_home, const std::string& typed) {
  const auto kept = kept_file_at(dir_fd, name, data_home);
  if (!kept) return ok_status();
  if (kept->kind == KeptFileKind::kLiveLedger && kept_file_in(*kept, ledger_path(cwd).parent_path())) {
    return AppError(fmt::format("cannot export the ledger onto itself: {} is the workspace's live ledger", typed));
  }
  return AppError(
      fmt::format("cannot export the ledger onto {}: it is {}", typed, kept_file_description(*kept, data_home)));
}

// The directory that will hold the export, opened before anything is
// written. Links on the way are followed (a user's path may well pass through
// one, as /tmp does on some systems); only the export file itself is never
// followed. It is flushed once here, so that a directory that cannot be
// flushed fails the export before a byte of it is written.
Result<UniqueFd> open_export_dir(const std::filesystem::path& dir, const std::string& typed) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return AppError::from_errno(errno, fmt::format("could not create export {}", typed));
  if (auto s = platform::full_sync_fd(fd.get()); !s.ok()) {
    return std::move(s).error().context(fmt::format("could not persist ledger directory {}", display_path(dir)));
  }
  return fd;
}

Status run_export(const LedgerCommand::Export& ex, const std::filesystem::path& cwd,
                  const std::filesystem::path& data_home, std::ostream& out) {
  QH_TRY_ASSIGN(lock, ledger_lock(cwd));
  QH_TRY_ASSIGN(entries, ledger_read_entries(lock, cwd));

  const std::string typed = ex.path.string();
  const std::filesystem::path target = ex.path.is_absolute() ? ex.path : cwd / ex.path;
  const std::filesystem::path dir = target.parent_path();
  QH_TRY_ASSIGN(dir_fd, open_export_dir(dir, typed));
  QH_TRY_STATUS(refuse_kept_file(dir_fd.get(), target.filename().string(), cwd, data_home, typed));
  // The opener runs its checks before it changes anything about the file,
  // and the file is emptied only after them.
  auto opened = open_private_file(target, ledger_file_options({.dir_fd = dir_fd.get()}));
  if (!opened.ok()) {
    return private_file_failure(std::move(opened).error(), fmt::format("could not create export {}", typed));
  }
  UniqueFd fd = std::move(opened).value();
  while (::ftruncate(fd.get(), 0) != 0) {
    if (errno != EINTR) return AppError::from_errno(errno, fmt::format("could not truncate export {}", typed));
  }
  std::string text;
  for (const auto& e : entries) {
    QH_TRY_ASSIGN(line, ledger_entry_to_json_line(e));
    text += line;
    text += '\n';
  }
  if (auto s = write_all(fd.get(), text); !s.ok()) {
    return std::move(s).error().context(fmt::format("could not write export {}", typed));
  }
  if (auto s = platform::full_sync_fd(fd.get()); !s.ok()) {
    return std::move(s).error().context(fmt::format("could not persist export {}", typed));
  }
  if (auto s = platform::full_sync_fd(dir_fd.get()); !s.ok()) {
    return std::move(s).error().context(fmt::format("could not persist ledger directory {}", display_path(dir)));
  }
  fd.reset();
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
