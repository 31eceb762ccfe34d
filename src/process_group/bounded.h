#pragma once
// The one way the program runs a short external command and waits for it:
// new session, stdin on /dev/null, both streams drained without blocking, a
// time limit, optional per-stream caps, and the whole group killed on a bad end.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace qh {

// Output of a child run as text (invalid UTF-8 replaced by U+FFFD).
struct CapturedOutput {
  std::string out;
  std::string err;
  int32_t exit_code = 0;  // -1 when a signal ended the child
};

// Runs argv (PATH search when argv[0] has no slash). `allowlist` absent: the
// child inherits the environment; present: only the fixed allow-list plus
// these names are passed on.
Result<CapturedOutput> run_bounded_command(const std::vector<std::string>& argv, uint64_t timeout_secs,
                                           const std::optional<std::vector<std::string>>& allowlist = std::nullopt);

// `git -C <dir> <args...>` with a 5-second limit.
Result<CapturedOutput> run_git_in_dir(const std::filesystem::path& dir, const std::vector<std::string>& args);

}  // namespace qh
