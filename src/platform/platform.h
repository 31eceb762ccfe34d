#pragma once
// What differs between the operating systems the program runs on. Nothing
// outside this folder includes <sys/...> headers for these jobs.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

struct stat;

namespace qh::platform {

// Flushes a file's data and metadata to stable storage (the full flush where
// the system distinguishes it from an ordinary fsync).
Status full_sync_fd(int fd);
// Flushes a directory entry change (a create or rename) to stable storage.
Status sync_directory(const std::filesystem::path& dir);

struct PeerCredentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  // 0 when the system does not say (the peer lives in another process
  // namespace, say).
  pid_t pid = 0;
};
// The effective user and group, and the process id, of the process at the
// other end of a connected Unix-domain socket. For a connection made to a
// listening socket, that is the process that listens.
Result<PeerCredentials> peer_credentials(int socket_fd);

// The path of the running executable.
Result<std::filesystem::path> current_executable_path();

// Opens the folder `name` in the open folder `dir_fd` (AT_FDCWD for the
// working directory) only as a place to look names up from with the *at
// calls: the right to pass through it is enough, and nothing can be read or
// written through the descriptor. A symbolic link at `name` is never
// followed (ENOTDIR). Close-on-exec; -1 with errno set on failure.
int open_folder_for_lookup(int dir_fd, const char* name) noexcept;

// Closes every descriptor above 2 except `keep_fd` (-1 keeps none). Only
// async-signal-safe calls: meant for a forked child before it executes.
void close_descriptors_above_stdio(int keep_fd) noexcept;

// The modification time held in a file's metadata, in nanoseconds since the
// epoch (negative before it).
int64_t stat_modified_nanos(const struct ::stat& st);

// The system temporary directory: TMPDIR when set and not empty, else the
// platform's per-user temporary directory (/tmp on Linux).
std::filesystem::path system_temp_dir();

// The bundle identifier of the companion desktop application, which names
// its data folder.
inline constexpr const char* kDesktopAppBundleId = "app.quillhart.desktop";

// The folder where the desktop application keeps this user's data (chats,
// recent projects): `Library/Application Support/<bundle id>` under HOME on
// macOS; on Linux `<bundle id>` under XDG_DATA_HOME when that is set to an
// absolute path, else under `.local/share` in HOME. HOME unset counts as "/".
std::filesystem::path desktop_app_data_dir();

// A signal's name as "SIGTERM" ("signal 77" for a number without one).
std::string signal_name(int sig);

// A raw wait status as the system's tools print it: "exit status: 1", or
// "signal: 9 (SIGKILL)" with " (core dumped)" when it dumped core.
std::string wait_status_text(int wait_status);
// Whether a raw wait status is a normal exit with status 0.
bool wait_status_is_success(int wait_status);
// The programs that open a text file for editing when the user names no
// editor, most wanted first, each with the arguments that come before the
// file: sensible-editor, then vi (Linux); `open -t` (macOS).
std::vector<std::vector<std::string>> fallback_text_editors();
// Names the calling thread for debuggers and process listings, cut to what
// the system accepts (15 bytes on Linux). Failures are ignored.
void set_current_thread_name(const std::string& name) noexcept;

// For a long-lived process of many threads that now and then needs large
// short-lived buffers: each such buffer is taken from the system and given
// back when freed, instead of staying with the allocator (per thread) for
// later use. Failures are ignored.
void return_large_buffers_to_system() noexcept;

// The IANA name of the local time zone ("Europe/Berlin"), or nothing when the
// system does not say.
std::optional<std::string> local_timezone_name();

// Whether the process is stopped by a signal (SIGSTOP and its kin); nothing
// when its state cannot be read (gone, or not ours to see).
std::optional<bool> process_is_stopped(pid_t pid);

// A descriptor that becomes readable when the process `pid` has ended (close-
// on-exec), or -1 when the system offers none or there is no such process;
// the caller owns it. It names the process that has that id at the call: a
// caller that is not its parent proves that it was still that process
// afterwards (it answered, say) before it trusts the descriptor.
int open_process_exit_fd(pid_t pid) noexcept;

// The service manager that keeps a user's background service running:
// launchd on macOS, the systemd user manager on Linux.
enum class UserServiceManager : uint8_t { Launchd, SystemdUser };
UserServiceManager user_service_manager();

}  // namespace qh::platform
