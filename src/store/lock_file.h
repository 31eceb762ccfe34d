#pragma once
// Advisory whole-file locks on ".lock" files, taken at once or waited for:
// exclusive by the holder whose lock it is, or shared by a process that only
// looks whether that holder still runs (and so never keeps another looker
// out).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "core/unique_fd.h"

namespace qh {

// A held lock on a lock file: exclusive, unless taken shared below.
// Released (unlocked, then closed) by release() or when it goes away; a
// holder that dies releases it with its descriptor.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}
  LockFile(LockFile&& other) noexcept = default;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { release(); }

  bool held() const { return fd_.valid(); }
  void release();
  // The locked file's descriptor, for a holder whose lock file is also its
  // data (see wait_lock_append_file).
  int fd() const { return fd_.get(); }
  // Whether `path` (a final link not followed) still names the locked file:
  // not when the name was unlinked, or made again for another file, since
  // this holder opened it. Why not is logged at debug level.
  bool still_named(const std::filesystem::path& path) const;

 private:
  UniqueFd fd_;
};

struct LockFileMessages {
  std::string not_regular;  // the path is not a regular file
  std::string busy;         // another holder has it, or locking failed
  // Put before the system's error when the file cannot be opened or made
  // private; "could not open {path}" when empty.
  std::string open_failed = {};
};

// Opens the file for writing (created 0600, never truncated, a symbolic link
// refused, no blocking on the open), makes it 0600 and takes an exclusive
// lock without waiting. Nothing is written to the file.
Result<LockFile> try_lock_file(const std::filesystem::path& path, const LockFileMessages& messages);
// The same, but a lock that cannot be taken at once (another holder has it)
// is no error: nothing is handed back. Only opening the file can fail.
Result<std::optional<LockFile>> try_lock_file_if_free(const std::filesystem::path& path,
                                                      const LockFileMessages& messages);
// The same, but waits while another holder has the lock; `busy` is the
// message when locking fails.
Result<LockFile> wait_lock_file(const std::filesystem::path& path, const LockFileMessages& messages);

// A lock file of the caller's own: created here (EEXIST when anything is at
// the path, a symbolic link included), 0600, and not locked yet, so that the
// caller may lock it (try_lock_opened) knowing the file is its own.
Result<UniqueFd> create_new_lock_file(const std::filesystem::path& path, const LockFileMessages& messages);
// Takes an exclusive lock on an open lock file without waiting; nothing when
// another holder has it, exclusive or shared.
std::optional<LockFile> try_lock_opened(UniqueFd fd);

// A shared lock on a lock file that another process made: opened for reading
// only, never created, its mode left as it is (a symbolic link, and any file
// that is not regular, refused; no blocking on the open), taken without
// waiting. Nothing is handed back while an exclusive holder has it. A file
// that is not there fails with the system's error (os_error() ENOENT).
Result<std::optional<LockFile>> try_share_lock_file(const std::filesystem::path& path,
                                                    const LockFileMessages& messages);
// The same, but waits while an exclusive holder has the lock; `busy` is the
// message when locking fails.
Result<LockFile> wait_share_lock_file(const std::filesystem::path& path, const LockFileMessages& messages);

// The process that holds the lock on `path` exclusively, as the system tells
// it: for words to a person, never for a decision. Nothing when the system
// does not say (the holder lives in another process namespace, or has just
// let go); why is logged at debug level.
std::optional<pid_t> lock_file_holder(const std::filesystem::path& path);

// The same, on a file that is also the data the lock guards (an append-only
// log): opened for reading and appending, so that the holder reads it and
// extends it through fd() while no other holder can.
Result<LockFile> wait_lock_append_file(const std::filesystem::path& path, const LockFileMessages& messages);

// The same file checks, but waits up to `limit` for the lock, queued in the
// kernel with the other waiters so that one busy holder after another cannot
// keep a waiter out; past the limit, fails with `messages.busy`.
Result<LockFile> wait_lock_file(const std::filesystem::path& path, std::chrono::milliseconds limit,
                               const LockFileMessages& messages);

// What a bounded wait asks while another holder keeps the lock: `check` is
// called as soon as the lock is found held and then every `interval`; an
// error it returns ends the wait with that error, the lock not taken.
struct LockWaitCheck {
  std::chrono::milliseconds interval{50};
  std::function<Status()> check;
};

// The bounded wait above, asking `check` while it waits.
Result<LockFile> wait_lock_file(const std::filesystem::path& path, std::chrono::milliseconds limit,
                               const LockFileMessages& messages, const LockWaitCheck& check);

}  // namespace qh
