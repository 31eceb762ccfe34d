#pragma once
// Files that must not outlive a process ended by a signal: the names of files
// being written (an atomic write's temporary file, a backup's archive) and of
// folders being filled (a backup's staging folder) are registered here, and when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends the
// process, a handler removes the names registered by this process and then
// lets the signal's default action end it (a shell sees 128 + the signal).
//
// The handler is installed, when a name is registered, for each of the four
// signals whose action is then the default. An ignored signal stays ignored,
// and a signal that other code catches (to note it and end the command its
// own way, which removes the file as any failure does) is left to that code.
// Every change to the actions of these signals goes through
// change_signal_action, so that a handler put back brings this one back with
// it. With nothing registered the handler does what the default would.
//
// SIGKILL cannot be caught: a process killed by it, or one that crashes,
// leaves what it was writing.

#include <signal.h>

#include <functional>
#include <string_view>

#include "base/result.h"

namespace qh::platform {

struct TerminationCleanupSlot;

// One registered name, forgotten when the object goes or forget() is called.
class RemoveOnTermination {
 public:
  // Registers nothing.
  RemoveOnTermination() = default;
  // Registers `name` in the directory `dir_fd` (AT_FDCWD: a path, relative to
  // the current directory or absolute); the directory stays open while the
  // name is registered. A name this process makes up (a random one) is
  // registered before its file is created, so that the file is covered from
  // the moment it exists; any other name once the file is the process's own.
  // Only the registering process removes it: a child forked meanwhile does
  // not.
  static RemoveOnTermination arm(int dir_fd, std::string_view name);
  // The same for a folder: it goes with everything in it (never following a
  // link), so register it before the folder is made, under a name made up
  // for it.
  static RemoveOnTermination arm_tree(int dir_fd, std::string_view name);
  // For a name that is someone else's until this process has made the file
  // (a name chosen to be seen, such as a backup archive's): runs `create`,
  // which makes the file only where nothing stands at the name yet and says
  // whether it did, and registers the name only when it did. The four
  // signals wait in this thread while it runs, so that a signal finds the
  // file registered or not made.
  static RemoveOnTermination arm_if_created(int dir_fd, std::string_view name, const std::function<bool()>& create);
  RemoveOnTermination(RemoveOnTermination&& other) noexcept;
  RemoveOnTermination& operator=(RemoveOnTermination&& other) noexcept;
  RemoveOnTermination(const RemoveOnTermination&) = delete;
  RemoveOnTermination& operator=(const RemoveOnTermination&) = delete;
  ~RemoveOnTermination() { forget(); }

  // The name is no longer removed by a signal: call it once the file has been
  // renamed, removed or kept.
  void forget() noexcept;
  bool armed() const { return slot_ != nullptr; }

 private:
  explicit RemoveOnTermination(TerminationCleanupSlot* slot) : slot_(slot) {}
  static RemoveOnTermination register_name(int dir_fd, std::string_view name, bool tree);
  TerminationCleanupSlot* slot_ = nullptr;
};

// sigaction() for the code that catches a termination signal or puts back the
// action it found, so that it never interleaves with the registry's own
// installs. For SIGINT, SIGTERM, SIGHUP and SIGQUIT, once a name has been
// registered in this process, a default action put back becomes the
// registry's handler. Failures are the system's error alone.
Status change_signal_action(int sig, const struct sigaction& action, struct sigaction* previous = nullptr);

}  // namespace qh::platform
