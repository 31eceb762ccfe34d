#pragma once
// Runs one help or version command of an agent's program with hard bounds:
// a cancel flag, a caller deadline, a per-command time limit, capped
// non-blocking capture and a kill of the whole process group.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace qh {

// Each stream's buffer stops growing here.
inline constexpr size_t kProbeStreamCap = 2 * 1024 * 1024;  // as kCaptureStreamCap
// More than this in both buffers together is refused.
inline constexpr size_t kProbeTotalLimit = 256 * 1024;

// Runs `program args...` in `dir` with only the allow-listed environment,
// PWD and NO_COLOR=1. Gives standard output, "\n" and standard error as one
// text, or an error whose message says why the probe could not be trusted.
Result<std::string> run_capability_probe(const std::filesystem::path& program, const std::filesystem::path& dir,
                                         const std::vector<std::string>& args, const std::atomic<bool>& cancel,
                                         std::chrono::steady_clock::time_point deadline);

}  // namespace qh
