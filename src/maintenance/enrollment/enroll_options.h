#pragma once
// Turning `maint enroll`'s options into policy pieces: a command given as a
// JSON argument vector (or an object with argv, cwd and timeoutSeconds), an
// allowed path given as a directory with a trailing "/" or an exact file,
// and a command's program resolved to an installed executable.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/policy/policy_types.h"
#include "base/result.h"

namespace qh {

// A command as typed: its argument vector, program first.
struct RawCommand {
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  std::optional<uint32_t> timeout_seconds;
};

// Any shape but a JSON array of strings or the object form fails with one
// message that shows the expected form; an empty vector or an empty program
// fails with "the argv array needs a program first".
Result<RawCommand> enroll_parse_command_json(std::string_view text);

// A value ending in "/" is a directory grant (that "/" removed), anything
// else an exact file. Globs are refused; other path errors come under the
// context "--allow-path {value}".
Result<AllowedPath> enroll_parse_allow_path(std::string_view value);

// The validated command: an absolute program must be an executable file; a
// bare name is searched on `path_env`; a relative path is refused. `cwd`
// defaults to "." and the timeout to `default_timeout_secs`.
Result<MaintenanceCommand> maintenance_command_build(const RawCommand& raw, std::string_view id,
                                                     const std::optional<std::string>& path_env,
                                                     uint32_t default_timeout_secs);

// The first absolute PATH entry holding an executable file of that name, as
// the entry's canonical directory joined with the name (the name itself is
// not resolved). Empty and relative entries are skipped.
std::optional<std::filesystem::path> path_search_executable(std::string_view path_env, std::string_view name);

}  // namespace qh
