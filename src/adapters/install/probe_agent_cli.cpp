/*
 * Builds an AgentInstall for a located agent program by running it under time limits. OpenCode and
 * Kilo are asked for `debug paths` and Kimi for `--help` to choose the data directory. Every agent
 * is then asked for `--version`, and version_text reads the version from that output. Each failed
 * or unusable probe is logged at debug level and leaves the default value in place.
 */
#include "adapters/install/probe_agent_cli.h"

#include <vector>

#include <fmt/format.h>

#include "adapters/install/install_home.h"
#include "process_group/resolve_executable.h"
#include "adapters/install/version_text.h"
#include "core/env.h"
#include "core/paths.h"
#include "core/text.h"
#include "logging/logging.h"
#include "process_group/bounded.h"

namespace qh {

namespace fs = std::filesystem;

namespace {


// Probes see only the allow-listed environment.
Result<ChildRunResult> run_probe(const fs::path& program, std::vector<std::string> args, uint64_t timeout) {
  args.insert(args.begin(), program.native());
  // The program path becomes the first argument, and the empty list adds no variables beside the
  // allow-list.
  return run_bounded_command(args, timeout, std::vector<std::string>{});
}

// Why a probe's answer was not used: the run's failure, or its exit status
// and what it said on standard error.
std::string probe_failure(const Result<ChildRunResult>& run) {
  if (!run.ok()) return run.error().to_string();
  // A run without an exit code is reported as status -1.
  return fmt::format("exit status {}: {}", run->exit_code().value_or(-1), trim(run->err_text()));
}

void log_probe(const fs::path& program, std::string_view probe, std::string_view outcome) {
  log_record(LogLevel::Debug, fmt::format("{} {}: {}", display_path(program), probe, outcome));
}

}  // namespace

std::optional<fs::path> data_dir_from_debug_paths(std::string_view report) {
  for (std::string_view line : text_lines(report)) {
    line = trim(line);
    size_t split = 0;
    while (split < line.size() && !is_ascii_space(line[split])) ++split;
    // A line with a single word, such as "data" alone, has no value and is skipped.
    if (split == line.size()) continue;
    if (line.substr(0, split) != "data") continue;
    const std::string_view rest = trim(line.substr(split));
    // For "data   /home/u/.local/share/opencode" the first word is "data", and the trimmed rest
    // becomes the path.
    if (!rest.empty()) return fs::path(std::string(rest));
  }
  return std::nullopt;
}

fs::path kimi_data_dir(bool help_mentions_work_dir) {
  const fs::path home = install_home_dir();
  if (help_mentions_work_dir) return install_dir_variable("KIMI_SHARE_DIR").value_or(home / ".kimi");
  return install_dir_variable("KIMI_CODE_HOME").value_or(home / ".kimi-code");
}

AgentInstall probe_agent_cli(AgentKind agent, const fs::path& program, const std::string& source,
                             const fs::path& default_dir, uint64_t version_timeout_secs) {
  AgentInstall install;
  install.binary_path = program;
  install.source = source;
  install.config_dir = default_dir;

  if (agent == AgentKind::OpenCode || agent == AgentKind::Kilo) {
    auto run = run_probe(program, {"debug", "paths"}, kDebugPathsTimeoutSecs);
    // A report is trusted only from a run that exits with status 0.
    if (run.ok() && run->exit_code() == 0) {
      if (auto dir = data_dir_from_debug_paths(run->out_text())) {
        install.config_dir = *dir;
      } else {
        log_probe(program, "debug paths",
                  fmt::format("no data directory reported; using {}", display_path(default_dir)));
      }
    } else {
      log_probe(program, "debug paths", fmt::format("{}; using {}", probe_failure(run), display_path(default_dir)));
    }
  } else if (agent == AgentKind::Kimi) {
    auto run = run_probe(program, {"--help"}, kKimiHelpTimeoutSecs);
    if (!run.ok()) log_probe(program, "--help", probe_failure(run));
    // Only the run's success is checked, not its exit status. A run that fails gives false, and so
    // Kimi Code's location.
    install.config_dir = kimi_data_dir(run.ok() && run->out_text().find("--work-dir") != std::string::npos);
  }

  auto version = run_probe(program, {"--version"}, version_timeout_secs);
  if (!version.ok()) log_probe(program, "--version", fmt::format("{}; version unknown", probe_failure(version)));
  // Output is read whatever the exit status, so a non-zero exit can still yield a version.
  install.version =
      version.ok() ? extract_agent_version(agent, version->out_text(), version->err_text()) : "unknown";
  return install;
}

}  // namespace qh
