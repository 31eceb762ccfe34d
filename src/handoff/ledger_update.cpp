/*
 * Re-records a receipt with a new status: under one ledger lock it looks in the live ledger, then
 * in the archived receipt files under `.quillhart`, and appends a changed copy, leaving the old
 * entry where it was.
 */
#include "handoff/ledger_update.h"

#include <fcntl.h>

#include <cerrno>
#include <fmt/format.h>

#include "core/clock.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace qh {

namespace {

// The newest copy of receipt `id` among the archived receipt files.
Result<std::optional<LedgerEntry>> find_in_archives(const std::filesystem::path& workspace, std::string_view id) {
  const auto dir = workspace / ".quillhart";
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    // A workspace with no `.quillhart` folder simply has no archives, which is not an error.
    if (ec == std::errc::no_such_file_or_directory) return std::optional<LedgerEntry>{};
    return AppError::from_errno(ec.value(), "could not read archived receipt directory");
  }
  std::optional<LedgerEntry> best;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return AppError::from_errno(ec.value());
    const std::string name = utf8_lossy(it->path().filename().string());
    if (!ledger_archive_name(name)) continue;
    // symlink_status does not follow links, so a link with an archive's name is skipped;
    // O_NOFOLLOW below refuses one put there afterwards.
    const auto type = it->symlink_status(ec);
    if (ec) return AppError::from_errno(ec.value());
    if (!std::filesystem::is_regular_file(type)) continue;

    const auto path = it->path();
    const auto archive_error = [&](AppError cause) {
      return std::move(cause).context(fmt::format("could not read archived receipts {}", path.string()));
    };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return archive_error(AppError::from_errno(errno));
    auto s = ledger_for_each_entry(std::move(fd), [&](LedgerEntry&& e) {
      if (e.id != id) return;
      // The copy with the latest `ts` across every archive wins; on a tie the copy read first
      // stays.
      if (!best || e.ts > best->ts) best = std::move(e);
    });
    if (!s.ok()) return archive_error(std::move(s).error());
  }
  if (ec) return AppError::from_errno(ec.value());
  return best;
}

}  // namespace

Status ledger_update_receipt(const std::filesystem::path& workspace, std::string_view id, const LedgerStatus& status) {
  QH_TRY_ASSIGN(lock, ledger_lock(workspace));
  QH_TRY_ASSIGN(entries, ledger_read_entries(lock, workspace));
  std::optional<LedgerEntry> found;
  for (auto& e : entries) {
    // The first matching entry in the order ledger_read_entries gives is taken; archives are
    // searched only when none matches.
    if (e.id == id) {
      found = std::move(e);
      break;
    }
  }
  if (!found) {
    QH_TRY_ASSIGN(archived, find_in_archives(workspace, id));
    found = std::move(archived);
  }
  if (!found) return AppError(fmt::format("no ledger entry with id {}", id));
  found->status = status;
  const int64_t ms = clock_now_ms();
  // Milliseconds to whole seconds, with a negative clock clamped to 0: 5250 ms gives 5.
  found->ts = ms < 0 ? 0 : static_cast<uint64_t>(ms / 1000);
  return ledger_append_entry(lock, workspace, *found);
}

}  // namespace qh
