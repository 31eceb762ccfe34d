/*
 * Finds each quillhart executable reachable through PATH, asks the ones not running for their
 * version, and reduces the result to at most one warning. build_self_report drives the steps:
 * copies_on_path lists and deduplicates the candidates, copy_version runs each one under a time
 * limit, and self_report_warning comes last because it reads the finished on_path list.
 * self_report_of_process supplies this process's resolved executable and PATH.
 */
#include "provider_driver/self_report.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/text.h"
#include "logging/logging.h"
#include "platform/platform.h"
#include "process_group/bounded.h"
#include "process_group/resolve_executable.h"

namespace qh {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kCopyVersionLimitSecs = 5;

std::optional<std::string> copy_version(const fs::path& copy) {
  auto run = run_bounded_command({copy.string(), "--version"}, kCopyVersionLimitSecs, std::vector<std::string>{});
  // A failed run, a non-zero exit or a missing exit code (logged as -1) each give nothing, with
  // only a debug record.
  if (!run.ok()) {
    log_record(LogLevel::Debug, fmt::format("{} --version: {}", display_path(copy), run.error().to_string()));
    return std::nullopt;
  }
  if (run->exit_code() != 0) {
    log_record(LogLevel::Debug,
               fmt::format("{} --version exited {}", display_path(copy), run->exit_code().value_or(-1)));
    return std::nullopt;
  }
  const std::string out = run->out_text();
  size_t i = 0;
  // Takes the first whitespace-separated word that starts with a digit, so "quillhart 1.4.0\n"
  // skips "quillhart" and returns "1.4.0".
  while (i < out.size()) {
    while (i < out.size() && is_ascii_space(out[i])) ++i;
    size_t j = i;
    while (j < out.size() && !is_ascii_space(out[j])) ++j;
    if (j > i && out[i] >= '0' && out[i] <= '9') return out.substr(i, j - i);
    i = j;
  }
  log_record(LogLevel::Debug, fmt::format("{} --version printed no version", display_path(copy)));
  return std::nullopt;
}

std::vector<fs::path> copies_on_path(const std::string& path_env) {
  std::vector<fs::path> out;
  size_t start = 0;
  // Using <= lets the entry after a final ':' be read. That entry is empty and skipped, and the
  // loop ends once start passes the size.
  while (start <= path_env.size()) {
    size_t end = path_env.find(':', start);
    if (end == std::string::npos) end = path_env.size();
    const std::string entry = path_env.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    const fs::path candidate = fs::path(entry) / "quillhart";
    if (!is_executable_file(candidate)) continue;
    const fs::path resolved = resolve_absolute_path(candidate);
    // Duplicates are compared after resolving, so when two PATH entries reach the same file, only
    // the first is kept, in PATH order.
    if (std::find(out.begin(), out.end(), resolved) == out.end()) out.push_back(resolved);
  }
  return out;
}

std::string version_or_unknown(const std::optional<std::string>& v) { return v ? *v : "version unknown"; }

}  // namespace

std::optional<std::string> self_report_warning(const SelfReport& r, const std::optional<fs::path>& running_path) {
  if (!r.on_path.empty()) {
    const QuillhartCopy& first = r.on_path.front();
    // With no known running path, or with the running copy first, only a later copy whose version
    // differs or is unknown is worth a warning.
    if (!r.running_path || first.running) {
      for (const auto& copy : r.on_path) {
        if (copy.running || copy.version == r.version) continue;
        return fmt::format("Another quillhart ({}) is at {}. Remove it so an old version is never run by accident.",
                           version_or_unknown(copy.version), copy.path);
      }
      return std::nullopt;
    }
    // The first copy is not this binary. The same version means a separate build, and any other
    // version gets the second message.
    if (first.version == r.version) {
      return fmt::format(
          "`quillhart` on PATH is another {} build at {}, not this binary. Commands run from PATH use that build; "
          "reinstall it or put this binary's folder earlier in PATH.",
          r.version, first.path);
    }
    return fmt::format(
        "`quillhart` on PATH is {} ({}), not this binary ({}). Remove the old copy or put this binary's folder earlier "
        "in PATH.",
        first.path, version_or_unknown(first.version), r.version);
  }
  if (running_path) {
    const fs::path dir = running_path->has_parent_path() ? running_path->parent_path() : *running_path;
    return fmt::format("`quillhart` is not on PATH. Add {} to PATH so other tools find this binary.", display_path(dir));
  }
  return std::nullopt;
}

SelfReport build_self_report(std::string_view own_version, const std::optional<fs::path>& running_path,
                             const std::optional<std::string>& path_env) {
  SelfReport r;
  r.version = std::string(own_version);
  if (running_path) r.running_path = display_path(*running_path);
  for (const fs::path& copy : copies_on_path(path_env.value_or(""))) {
    QuillhartCopy c;
    c.path = display_path(copy);
    // This is plain path equality, so running_path must be resolved the same way as the candidates
    // for the running copy to be found.
    c.running = running_path && copy == *running_path;
    // The running copy is not executed again and takes the report's own version.
    c.version = c.running ? std::optional<std::string>(r.version) : copy_version(copy);
    r.on_path.push_back(std::move(c));
  }
  r.warning = self_report_warning(r, running_path);
  return r;
}

SelfReport self_report_of_process() {
  std::optional<fs::path> running;
  if (auto exe = platform::current_executable_path(); exe.ok()) {
    // Resolved in the same way as the PATH candidates, so that build_self_report can match it by
    // equality.
    running = resolve_absolute_path(*exe);
  } else {
    log_record(LogLevel::Debug, fmt::format("running executable unknown: {}", exe.error().to_string()));
  }
  std::optional<std::string> path_env;
  // An unset PATH becomes an empty list, which leaves only the advice to add this binary's folder.
  if (const char* p = std::getenv("PATH")) path_env = p;
  return build_self_report(QUILLHART_VERSION, running, path_env);
}

}  // namespace qh
