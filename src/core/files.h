#pragma once
// Private new files, the one atomic file writer, private state directories
// and bounded reads.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/unique_fd.h"
#include "platform/termination_cleanup.h"

namespace qh {

struct NewFileOptions {
  // Flushed to stable storage before it counts as written.
  bool durable = false;
  // Whatever is at the path (a symbolic link included) is removed first; a
  // missing one is fine. A file that reappears in between is still an error.
  bool remove_existing = false;
};
// Creates a new file (fails when anything exists at the path, a symbolic link
// included) with mode exactly 0600 and writes the bytes. A failure after the
// file was created leaves the part written in place.
Status write_new_private_file(const std::filesystem::path& path, std::string_view bytes,
                              NewFileOptions options = {});

// How an atomic write goes about it, and what its failures say. In the
// messages "{}" stands for the temporary file's path (create, write) or the
// target's (install) or its directory's (flush); an empty message leaves the
// system error without context.
struct AtomicWriteOptions {
  // The new file's mode, exactly, whatever the umask.
  unsigned mode = 0600;
  // The file is flushed to stable storage before the rename and its
  // directory after it, so that a crash leaves the old or the new whole file.
  bool durable = false;
  // With `durable`: the directory is flushed after the rename. A caller that
  // installs many files in one directory clears this and flushes the
  // directory once, after the last.
  bool flush_directory = true;
  // A symbolic link at the target or at its parent directory is refused
  // ("refusing to write through symlink {}").
  bool refuse_links = false;
  // Missing parent directories are created 0700 ("create {}" on failure).
  bool create_parents = true;
  // The temporary file is named ".<uuid>.tmp" in the target's directory
  // instead of the target's name with its extension replaced by
  // "<uuid>.tmp".
  bool hidden_temporary = false;
  // The target's directory, already open (not -1; the caller keeps it open
  // until the write is over): the temporary file is made, renamed over the
  // path's file name and removed in it, and it is flushed through this
  // descriptor, so that the file lands in the directory that was opened
  // whatever becomes of the path's folders meanwhile. `create_parents` and
  // `refuse_links` are not used: the directory is there, and the name is
  // the caller's to judge.
  int dir_fd = -1;
  std::string create_failure = "could not write temporary file {}";
  std::string write_failure = "could not write temporary file {}";
  std::string install_failure = "could not install {}";
  std::string flush_failure = "could not flush {}";

  // Messages that name what is written: "could not write temporary {what}
  // {}" and "could not install {what} {}".
  static AtomicWriteOptions named(std::string_view what);
  // Every failure is the system's error alone, for a caller that puts its
  // own context around the whole write.
  static AtomicWriteOptions bare();
};

// A whole-file replacement: open() creates a private temporary file beside
// the target (exclusively, never through a link), write() takes the bytes
// (buffered and sent in large pieces), and commit() renames the temporary
// file over the target. A file that is not committed, and every failure on
// the way, removes the temporary file, so the old file is left as it was and
// a retry starts clean. So does a process ended by SIGINT, SIGTERM, SIGHUP or
// SIGQUIT while the file is open (platform/termination_cleanup.h): only
// SIGKILL or a crash leaves the temporary file. After a failure the file takes
// nothing more. No file that was at the target is ever written: its name is
// taken by the new one (a symbolic link there is replaced, never followed),
// and a reader sees the old file or the whole new one.
//
// Messages: "path has no parent", the options' messages, and "the atomic
// write is finished" for a write or commit after the end.
class AtomicFile {
 public:
  static Result<AtomicFile> open(const std::filesystem::path& path, AtomicWriteOptions options = {});
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  Status write(std::string_view bytes);
  Status commit();

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temporary_path() const { return tmp_; }

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path tmp, int fd, AtomicWriteOptions options,
             platform::RemoveOnTermination removal)
      : target_(std::move(target)),
        tmp_(std::move(tmp)),
        fd_(fd),
        options_(std::move(options)),
        removal_(std::move(removal)) {}
  Status flush_pending();
  // Closes and removes the temporary file; the write is over.
  void discard();
  // Closes and removes the temporary file, then hands back `error` with the
  // context `message` gives it.
  AppError abandon(AppError error, const std::string& message);

  std::filesystem::path target_;
  std::filesystem::path tmp_;
  int fd_ = -1;
  bool done_ = false;
  AtomicWriteOptions options_;
  std::string pending_;
  // The temporary file's name, removed if a signal ends the process before
  // the write is over.
  platform::RemoveOnTermination removal_;
};

// Moves a file to another name on the same file system. Without `replace`
// the move never replaces what is at `to` (it fails with "File exists"), so a
// name checked to be free cannot be taken between the check and the move.
Status move_file(const std::filesystem::path& from, const std::filesystem::path& to, bool replace);

// The one-piece form of AtomicFile; by default buffered (no flush to stable
// storage), mode 0600, missing parents created.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             const AtomicWriteOptions& options = {});
// True when something (a symbolic link included) is at the path itself.
bool path_exists_no_follow(const std::filesystem::path& path);
// A folder the user named, which must be there: its canonical path (links
// followed). A path that cannot be resolved fails with "could not resolve
// {}: " and the system's error ("No such file or directory"); anything else
// that is not a directory with "{} is not a directory".
Result<std::filesystem::path> existing_directory(const std::filesystem::path& dir);
// Every folder the program makes is made here. The data home and every
// folder in it are private: made by create_private_dirs, or by
// create_new_private_dir where making the folder is itself the claim on its
// name. create_public_dirs is for the rare folder outside the data home that
// other users must read.
//
// Creates a directory and its missing ancestors, each new one with mode
// exactly 0700; existing directories are accepted as they are (a symbolic
// link to one counts). Failures read "could not create {}" (anything else in
// the way: ENOTDIR) or "could not set the mode of {}", naming the component.
Status create_private_dirs(const std::filesystem::path& dir);
// Creates exactly this new directory, mode exactly 0700, in a parent that is
// already there. Anything at the path, a symbolic link included (never
// followed), fails it with EEXIST, so that a caller can take a name by
// making it. A directory whose mode cannot be set is removed again. Failures
// are the system's error alone, for the caller to name the folder.
Status create_new_private_dir(const std::filesystem::path& dir);
// Creates a directory and its missing ancestors with the mode the umask
// leaves of 0777 (0755 under the usual 022), so that other users can read
// them: only for folders outside the data home that must be readable by
// others, such as an install root's versions. Failures read as
// create_private_dirs's.
Status create_public_dirs(const std::filesystem::path& dir);

// Makes `dir` a private (0700) state directory: created with its missing
// ancestors when absent, tightened when more open. A symbolic link is
// refused ("{} is a symlink; Quillhart state directories must be real
// directories") unless `allow_link_to_dir` is set and it leads to a
// directory, whose target is then made private; anything else that is not a
// directory fails with "{} is not a directory". Creation and mode failures
// read "could not create {}" and "could not make {} private".
Status state_dir_ensure_private(const std::filesystem::path& dir, bool allow_link_to_dir);
// How open_private_file opens a file.
struct PrivateFileOptions {
  // Created here: fails (EEXIST) when anything is at the path, a symbolic
  // link included.
  bool new_only = false;
  // Every write goes to the end.
  bool append = false;
  // Open for reading as well as writing.
  bool read_write = false;
  // The path's file name is opened in this directory (not -1).
  int dir_fd = -1;
  // What an open file that is not a regular one is refused with; "{}"
  // stands for the path.
  std::string not_regular = "{} is not a regular file";
  // When set, a file with another name besides this one (a hard link) is
  // refused with this message, as it is.
  std::string hard_linked{};
  // The caller's own check of the open file, run after the opener's; an
  // error refuses the file, and is handed back as it is.
  std::function<Status(int fd)> check{};
};
// What the error of a refusal by `hard_linked` or `check` carries: the
// caller's own words, not a failure to open.
struct PrivateFileRefused {};
// The one opener of the program's private files (logs, exports, archives):
// created with mode 0600 when missing and made exactly 0600 when not, never
// through a symbolic link at the last component (ELOOP), never blocked by a
// FIFO or a terminal, and nothing but a regular file (`not_regular`). Nothing
// about a file that is there changes before every check has passed: the
// opener's own, then `hard_linked` and `check`. Never emptied on open, so that
// a caller can do more before it empties the file. Other failures are the
// system's error alone, for the caller to name the file.
Result<UniqueFd> open_private_file(const std::filesystem::path& path, const PrivateFileOptions& options = {});
// A failure of open_private_file with `context` in front, or as it is when a
// check refused the file (PrivateFileRefused).
AppError private_file_failure(AppError error, std::string context);
// A file open for appending, and its size when it was opened.
struct AppendFile {
  UniqueFd fd;
  uint64_t size = 0;
};
// Opens a regular file for appending, created 0600 when missing and made
// 0600 when it is not. Never through a symbolic link at the last component
// ("{} is a symbolic link, not a regular file"), never blocked by a FIFO,
// and nothing but a regular file ("{} is not a regular file"); other
// failures read "could not open {}" with the system's reason. With a
// directory descriptor (`dir_fd` not -1), the path's file name is opened in
// that directory.
Result<AppendFile> open_private_append(const std::filesystem::path& path, int dir_fd = -1);

// Opens the directory `rel` below `root` for use with the *at calls: the
// root by its path (a symbolic link to a directory is accepted there), then
// each component of `rel` by name in the one before, never following a
// symbolic link, so a component swapped for a link fails (ELOOP or ENOTDIR)
// instead of leading elsewhere. An empty `rel` opens the root. Returns the
// descriptor (close-on-exec) or the system error.
Result<int> open_directory_below(const std::filesystem::path& root, const std::filesystem::path& rel);
// True when both describe the same file (device and inode).
bool same_file(const struct stat& a, const struct stat& b);
// The names in the open directory `dir_fd` ("." and ".." left out), read
// through a descriptor of their own, so that `dir_fd` is left as it was.
// Failures are the system's error alone.
Result<std::vector<std::string>> directory_names(int dir_fd);
// Removes the entry `name` of the open directory `dir_fd`: a directory with
// everything below it, each level opened by name without following links
// (a link below is removed as a link, never followed), anything else by
// unlinking it. Entries that vanish meanwhile are passed over; any other
// failure is the system error, with what was removed before staying removed.
Status remove_entry_tree(int dir_fd, const std::string& name);
// The same for a path: its parent opened as it stands, the last component
// never followed. A missing path is no error.
Status remove_path_tree(const std::filesystem::path& path);
// What a read does when the path's last component is a symbolic link.
enum class FinalLink { Refuse, Follow };
// Reads at most `max_bytes` from a regular file; a larger file is an error.
// A final symbolic link is refused unless `Follow` is asked for.
Result<std::string> read_file_limited(const std::filesystem::path& path, size_t max_bytes,
                                      FinalLink final_link = FinalLink::Refuse);
// The variable's value as a path, with a leading "~" or "~/" expanded from
// HOME, or `default_path` when the variable is unset.
std::filesystem::path expand_tilde(const char* env_name, std::filesystem::path default_path);

}  // namespace qh
