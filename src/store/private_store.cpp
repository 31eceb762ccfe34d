#include "store/private_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "core/fd_io.h"
#include "core/files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "store/statement.h"

namespace qh {

namespace {

namespace fs = std::filesystem;

}  // namespace

Result<PrivateStore> open_private_store(const PrivateStoreOptions& options) {
  QH_TRY_STATUS(create_private_dirs(options.dir));

  struct stat dst{};
  // lstat does not follow a final symbolic link, so a link in the directory's place fails the
  // S_ISDIR test below.
  if (::lstat(options.dir.c_str(), &dst) != 0) {
    return AppError::from_errno(errno, fmt::format("could not examine {}", display_path(options.dir)));
  }
  if (!S_ISDIR(dst.st_mode)) return AppError(options.not_directory_message);
  if (options.foreign_directory_message && dst.st_uid != ::geteuid()) {
    return AppError(*options.foreign_directory_message);
  }
  if (options.reset_directory_mode && ::chmod(options.dir.c_str(), 0700) != 0) {
    return AppError::from_errno(errno, fmt::format("could not set the mode of {}", display_path(options.dir)));
  }

  std::error_code ec;
  // Resolved only after the checks above, so the file path built from it is absolute and free of
  // links.
  fs::path dir = fs::canonical(options.dir, ec);
  if (ec) return AppError(ec.message()).context(fmt::format("could not resolve {}", display_path(options.dir)));
  fs::path file = dir / options.file_name;

  // No-follow and non-blocking: a link is refused, and a pipe cannot stall.
  int raw = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (raw < 0) {
    int err = errno;
    // With this option, every open failure, including ELOOP for a link, becomes the store's
    // message with the system error as its cause.
    if (options.open_failure_under_message) return AppError::from_errno(err).context(options.not_private_file_message);
    // A link, a directory or a special file in its place: the store's own
    // refusal says all there is to say.
    if (err == ELOOP || err == EISDIR || err == ENXIO || err == ENOTDIR || err == EOPNOTSUPP) {
      return AppError(options.not_private_file_message);
    }
    return AppError::from_errno(err, fmt::format("could not open {}", display_path(file)));
  }
  UniqueFd fd(raw);
  struct stat fst{};
  if (::fstat(fd.get(), &fst) != 0) return AppError::from_errno(errno, fmt::format("could not examine {}", display_path(file)));
  // A second hard link would give another name to the same data, so only a file with exactly one
  // link is accepted.
  if (!S_ISREG(fst.st_mode) || fst.st_nlink != 1 || fst.st_uid != ::geteuid()) {
    return AppError(options.not_private_file_message);
  }
  QH_TRY_STATUS(set_fd_mode(fd.get(), 0600).context(fmt::format("could not set the mode of {}", display_path(file))));

  // SQLite opens the file again by its path, not through fd, so the name could now point to a
  // different file.
  QH_TRY_ASSIGN(db, sqlite_open_existing(file, SqliteAccess::ReadWrite));

  // The connection must be on the very file that was checked, not on one
  // put in its place since.
  struct stat now{};
  if (::lstat(file.c_str(), &now) != 0 || now.st_dev != fst.st_dev || now.st_ino != fst.st_ino) {
    return AppError(options.not_private_file_message);
  }

  if (options.foreign_keys) {
    QH_TRY_STATUS(sqlite_exec(db.get(), "PRAGMA foreign_keys=ON;"));
    QH_TRY_ASSIGN(check, Statement::prepare(db.get(), "PRAGMA foreign_keys"));
    QH_TRY_ASSIGN(row, check.step());
    // The setting is read back, so a connection on which it did not take effect is refused rather
    // than used.
    if (!row || check.column_int64(0) != 1) return AppError("SQLite foreign keys must stay enabled");
  }
  if (options.synchronous_full) QH_TRY_STATUS(sqlite_exec(db.get(), "PRAGMA synchronous=FULL;"));

  return PrivateStore{std::move(db), std::move(dir), std::move(file)};
}

}  // namespace qh
