#include "adapters/install/probe_agent_cli.h"

#include <vector>

#include "adapters/install/install_home.h"
#include "process_group/resolve_executable.h"
#include "adapters/install/version_text.h"
#include "core/env.h"
#include "core/paths.h"
#include "core/text.h"
#include "process_group/bounded.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Probes see only the allow-listed environment.
Result<CapturedOutput> run_probe(const fs::path& program, std::vector<std::string> args, uint64_t timeout) {
  args.insert(args.begin(), program.native());
  return run_bounded_command(args, timeout, std::vector<std::string>{});
}

// A directory variable: nothing when unset or empty (an empty value would
// put the store in whatever directory the program runs from).
std::optional<fs::path> dir_variable(const char* name) {
  auto value = env_raw(name);
  if (!value || value->empty()) return std::nullopt;
  return expand_tilde_provider_paths(fs::path(*value));
}

}  // namespace

std::optional<fs::path> data_dir_from_debug_paths(std::string_view report) {
  size_t pos = 0;
  while (pos < report.size()) {
    const size_t nl = report.find('\n', pos);
    std::string_view line = report.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? report.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    size_t split = 0;
    while (split < line.size() && !is_blank(line[split])) ++split;
    if (split == line.size()) continue;
    if (line.substr(0, split) != "data") continue;
    const std::string_view rest = trim(line.substr(split));
    if (!rest.empty()) return fs::path(std::string(rest));
  }
  return std::nullopt;
}

fs::path kimi_data_dir(bool help_mentions_work_dir) {
  const fs::path home = install_home_dir();
  if (help_mentions_work_dir) return dir_variable("KIMI_SHARE_DIR").value_or(home / ".kimi");
  return dir_variable("KIMI_CODE_HOME").value_or(home / ".kimi-code");
}

AgentInstall probe_agent_cli(AgentKind agent, const fs::path& program, const std::string& source,
                             const fs::path& default_dir, uint64_t version_timeout_secs) {
  AgentInstall install;
  install.binary_path = program;
  install.source = source;
  install.config_dir = default_dir;

  if (agent == AgentKind::OpenCode || agent == AgentKind::Kilo) {
    auto run = run_probe(program, {"debug", "paths"}, kDebugPathsTimeoutSecs);
    if (run.ok() && run->exit_code == 0) {
      if (auto dir = data_dir_from_debug_paths(run->stdout_text())) install.config_dir = *dir;
    }
  } else if (agent == AgentKind::Kimi) {
    auto run = run_probe(program, {"--help"}, kKimiHelpTimeoutSecs);
    install.config_dir = kimi_data_dir(run.ok() && run->stdout_text().find("--work-dir") != std::string::npos);
  }

  auto version = run_probe(program, {"--version"}, version_timeout_secs);
  install.version =
      version.ok() ? extract_agent_version(agent, version->stdout_text(), version->stderr_text()) : "unknown";
  return install;
}

}  // namespace qh
