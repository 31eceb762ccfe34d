#pragma once
// Where a tool finds the data home, `gh` and the own executable, and the
// limits of the runs it makes. The server uses the defaults; tests point
// them elsewhere and shorten them.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace qh {

// The bounds of what the engine tools run and read.
struct EngineLimits {
  uint64_t gh_timeout_secs = 20;
  uint64_t gh_output_cap = 1024 * 1024;      // per stream
  uint64_t probe_timeout_secs = 10;          // `maint run --help`
  uint64_t probe_output_cap = 1024 * 1024;   // per stream
  uint64_t evidence_parse_max = 256 * 1024;  // larger evidence is hashed, never parsed
  int64_t stale_queued_ms = 120'000;         // a queued job nobody touched this long gets a new child
};

// Where a tool acts: the data home of the command that serves it (always
// given), and overrides of the programs; an absent one means the default:
// `gh` on PATH, the running executable.
struct EnginePaths {
  std::filesystem::path data_home;
  std::optional<std::filesystem::path> gh;
  std::optional<std::filesystem::path> own_executable;
  EngineLimits limits;
};

// The data home the call acts on.
std::filesystem::path engine_data_home(const EnginePaths& paths);

}  // namespace qh
