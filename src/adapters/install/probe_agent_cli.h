#pragma once
// Asking a located agent program for its version and, for OpenCode, Kilo
// and Kimi, where it really keeps its data.

#include <cstdint>
#include <filesystem>
#include <string>

#include "adapters/agent_kind.h"
#include "adapters/install/agent_install.h"

namespace qh {

inline constexpr uint64_t kDebugPathsTimeoutSecs = 10;
inline constexpr uint64_t kKimiHelpTimeoutSecs = 10;

// Never fails: a program that cannot run or is too slow leaves the default
// directory (for Kimi the Kimi Code location) and the version "unknown".
AgentInstall probe_agent_cli(AgentKind agent, const std::filesystem::path& program, const std::string& source,
                             const std::filesystem::path& default_dir, uint64_t version_timeout_secs);

// The "data" line of a `debug paths` report: the first line whose first
// word is exactly "data" and whose rest, trimmed, is not empty.
std::optional<std::filesystem::path> data_dir_from_debug_paths(std::string_view report);

// Kimi's data directory: the other Kimi program's (KIMI_SHARE_DIR, else
// ~/.kimi) when its help mentions "--work-dir", else Kimi Code's
// (KIMI_CODE_HOME, else ~/.kimi-code). An empty variable counts as unset.
std::filesystem::path kimi_data_dir(bool help_mentions_work_dir);

}  // namespace qh
