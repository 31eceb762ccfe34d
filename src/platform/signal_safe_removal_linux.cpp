#include "platform/signal_safe_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qh::platform {

namespace {

// Each level of folders holds one listing buffer on the stack.
constexpr int kMaxFolderDepth = 32;
constexpr size_t kListingBytes = 2048;
// Removing entries while the listing is read may make the system skip some:
// the folder is read again from the start while a reading removed all it
// found, at most this many times. A reading that found an entry that would
// not go ends it: the folder stays anyway, and reading it again would go
// through what is below that entry once more at every level.
constexpr int kMaxReadings = 8;

// The start of an entry as getdents64 lays it out; the name follows the
// type byte, ended by a NUL.
struct ListedHead {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
};
constexpr size_t kListedNameOffset = offsetof(ListedHead, type) + 1;

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool remove_entry(int dir_fd, const char* name, unsigned char type, int depth) noexcept;

// Removes everything in the open folder `fd`.
void empty_folder(int fd, int depth) noexcept {
  alignas(8) char listing[kListingBytes];
  for (int reading = 0; reading < kMaxReadings; ++reading) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return;
    long found = 0;
    long removed = 0;
    for (;;) {
      const long n = ::syscall(SYS_getdents64, fd, listing, sizeof listing);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        ListedHead head;
        std::memcpy(&head, listing + at, sizeof head);
        const char* name = listing + at + kListedNameOffset;
        if (head.reclen == 0) return;
        at += head.reclen;
        if (is_dot_or_dot_dot(name)) continue;
        ++found;
        if (remove_entry(fd, name, head.type, depth)) ++removed;
      }
    }
    if (found == 0 || removed < found) return;
  }
}

// Whether `name` is gone.
bool remove_entry(int dir_fd, const char* name, unsigned char type, int depth) noexcept {
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
  }
  if (type != DT_DIR) return ::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT;
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Swapped for a link or a file since it was listed: that goes instead.
    if (errno == ENOTDIR || errno == ELOOP) return ::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT;
    return errno == ENOENT;
  }
  if (depth < kMaxFolderDepth) empty_folder(fd, depth + 1);
  ::close(fd);
  return ::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

void remove_tree_signal_safe(int dir_fd, const char* name) noexcept {
  (void)remove_entry(dir_fd, name, DT_UNKNOWN, 0);
}

}  // namespace qh::platform
