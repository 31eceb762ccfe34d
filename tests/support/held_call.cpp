/*
 * Holds a test program at a chosen call through a preloaded library: env() names the call and a
 * private temporary directory, the library reports there where it is held, and a named pipe there
 * keeps it waiting. The test waits for that report with wait_held(), acts, then lets the program
 * go with release(), which the destructor also runs.
 */
#include "support/held_call.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "support/build_paths.h"
#include "support/dir_watch.h"

namespace qh::test {

HeldCall::HeldCall(HeldCallAt at) : at_(std::move(at)) {
  // The pipe lives in this object's own temporary directory, the one env() passes as HOLD_AT_DIR.
  const std::string go = (dir_ / "go").string();
  if (::mkfifo(go.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + go + ": " + std::strerror(errno));
  // Read and write: opening never waits for the other end, and the held
  // program's opening for reading finds a writer at once.
  go_ = UniqueFd(::open(go.c_str(), O_RDWR | O_CLOEXEC));
  if (!go_.valid()) throw std::runtime_error("open " + go + ": " + std::strerror(errno));
}

HeldCall::~HeldCall() { release(); }

std::map<std::string, std::string> HeldCall::env(const std::string& base_asan_options) const {
  // When options are given, the link order setting is appended after a colon, e.g.
  // "detect_leaks=0" gives "detect_leaks=0:verify_asan_link_order=0".
  return {{"LD_PRELOAD", hold_at_call_library()},
          {"HOLD_AT_CALL", at_.call},
          {"HOLD_AT_NAME", at_.name},
          {"HOLD_AT_WHEN", at_.after ? "after" : "before"},
          {"HOLD_AT_SKIP", std::to_string(at_.skip)},
          {"HOLD_AT_DIR", dir_.path().string()},
          {"HOLD_AT_EXIT_UNTIL_CALL", at_.exit_until_call},
          {"HOLD_AT_EXIT_UNTIL_NAME", at_.exit_until_name},
          {"ASAN_OPTIONS", (base_asan_options.empty() ? "" : base_asan_options + ":") + "verify_asan_link_order=0"}};
}

std::pair<pid_t, std::string> HeldCall::held() const {
  std::error_code ec;
  // Made whole under another name, then renamed: never seen half written.
  if (!std::filesystem::exists(dir_ / "held", ec)) return {-1, ""};
  const std::string text = read_all(dir_ / "held");
  const size_t first = text.find('\n');
  const size_t second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
  // Fewer than two newlines, or a process id that does not parse, reads as not held yet.
  if (second == std::string::npos) return {-1, ""};
  try {
    return {static_cast<pid_t>(std::stol(text.substr(0, first))), text.substr(first + 1, second - first - 1)};
  } catch (const std::exception&) {
    return {-1, ""};
  }
}

pid_t HeldCall::wait_held(std::chrono::milliseconds limit) const {
  DirWatch watch(dir_.path());
  // The watch exists before this first look, so a file made between the look and the wait is still
  // seen.
  if (pid_t pid = held().first; pid > 0) return pid;
  (void)watch.wait_created([](std::string_view name) { return name == "held"; }, limit);
  return held().first;
}

std::string HeldCall::held_path() const { return held().second; }

std::string HeldCall::passed_path() const {
  std::error_code ec;
  if (!std::filesystem::exists(dir_ / "passed", ec)) return "";
  std::string text = read_all(dir_ / "passed");
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void HeldCall::release() {
  if (!go_.valid()) return;
  const char byte = 1;
  if (::write(go_.get(), &byte, 1) != 1) {
    // Closing lets a reader go on too: it reads the end of the pipe.
  }
  // Resetting makes release idempotent: a second call, or the destructor after it, returns at
  // once.
  go_.reset();
}

}  // namespace qh::test
