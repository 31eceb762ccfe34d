#pragma once
// A program of the tests held at one system call on a named file, or at a
// write of given bytes (the preloaded tests/fixtures/hold_at_call.c), for
// races that need another process to act in exactly that moment: the test
// starts the program with env(), waits until it is held, acts, then lets it
// go on.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "core/unique_fd.h"
#include "support/temp_dir.h"

namespace qh::test {

struct HeldCallAt {
  std::string call;  // "open", "create", "unlink", "rmdir", "rename", "mkdir", "write" or "read"
  std::string name;  // the start of the file's own name; for "write" and "read", of the bytes
  bool after = false;  // held once the call has returned, not before it ("read": always)
  int skip = 0;        // matching calls let by first
  // When set, the program's end lets the held thread go (at its _exit, or
  // once its exit handlers have run, whichever comes first) and waits until
  // that thread has made this call
  // (on a file whose own name starts with `exit_until_name`, any when empty)
  // or has ended; the thread then stays there until the process is gone.
  std::string exit_until_call = {};
  std::string exit_until_name = {};
};

class HeldCall {
 public:
  explicit HeldCall(HeldCallAt at);
  // Lets a program still held go on.
  ~HeldCall();
  HeldCall(const HeldCall&) = delete;
  HeldCall& operator=(const HeldCall&) = delete;

  // What to add to the held program's environment: the preload, what to
  // hold at, and `base_asan_options` (the environment's ASAN_OPTIONS, if
  // any) with the address checker's link order check off.
  std::map<std::string, std::string> env(const std::string& base_asan_options = "") const;
  // Waits until the program is held there, at most `limit`: its process
  // id, or -1.
  pid_t wait_held(std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // The path the held call was given, as the program gave it; empty before
  // the program is held.
  std::string held_path() const;
  // With `exit_until_call`: the path of that call once the thread let go at
  // the program's end has made it; empty before, or when it ended first.
  std::string passed_path() const;
  // Lets the program go on.
  void release();

 private:
  HeldCallAt at_;
  TempDir dir_;
  // The lines of the "held" file: the process id, then the path.
  std::pair<pid_t, std::string> held() const;
  UniqueFd go_;  // the pipe's writing end, held open until release()
};

}  // namespace qh::test
