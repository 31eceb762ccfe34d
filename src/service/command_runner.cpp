#include "service/command_runner.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.h"

namespace qh {

namespace {

constexpr uint64_t kServiceCommandLimitSecs = 60;

}  // namespace

Result<CapturedOutput> BoundedCommandRunner::run(const std::vector<std::string>& argv) {
  auto output = run_bounded_command(argv, kServiceCommandLimitSecs);
  if (!output.ok()) return std::move(output).error().context(fmt::format("cannot run {}", fmt::join(argv, " ")));
  return output;
}

std::string command_failure_detail(const CapturedOutput& output) {
  const std::string err = output.stderr_text();
  const std::string out = output.stdout_text();
  const std::string joined = fmt::format("{} {}", trim(err), trim(out));
  return fmt::format("exit {} {}", output.exit_code, trim(joined));
}

}  // namespace qh
