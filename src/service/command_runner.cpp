/*
 * Runs service-management commands under a 60-second limit and turns a finished command's exit
 * code and output into one printable detail.
 */
#include "service/command_runner.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.h"

namespace qh {

namespace {

constexpr uint64_t kServiceCommandLimitSecs = 60;

}  // namespace

Result<ChildRunResult> BoundedCommandRunner::run(const std::vector<std::string>& argv) {
  auto output = run_bounded_command(argv, kServiceCommandLimitSecs);
  // Only a failure to run gets the joined command as context; a non-zero exit is returned as a
  // normal result.
  if (!output.ok()) return std::move(output).error().context(fmt::format("cannot run {}", fmt::join(argv, " ")));
  return output;
}

std::string command_failure_detail(const ChildRunResult& output) {
  const std::string err = output.err_text();
  const std::string out = output.out_text();
  // Standard error is trimmed and placed before trimmed standard output, then control characters
  // are escaped line by line.
  const std::string said = escape_control_chars_by_line(fmt::format("{}\n{}", trim(err), trim(out)));
  return fmt::format("exit {} {}", output.exit_code().value_or(-1), said);
}

}  // namespace qh
