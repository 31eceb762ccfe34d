/*
 * Runs short, time-bounded child processes for the doctor: version probes for bun, cargo and
 * rustc, xcode-select for the command-line tools, and a login shell that prints its PATH. Every
 * run goes through run_probe, which logs and drops failures, so each public function answers with
 * an optional value instead of an error. The PATH helpers split colon lists and compare them as
 * sets of entries.
 */
#include "diagnostics/toolchain_probe.h"

#include <set>

#include <fmt/format.h>

#include "core/env.h"
#include "core/text.h"
#include "logging/logging.h"
#include "process_group/bounded.h"

namespace qh {

namespace {

// The printf text in probe_login_shell_path spells these markers out literally, so both must
// change together. They cut the PATH out of whatever else the interactive startup files print.
constexpr std::string_view kPathStart = "__QH_PATH_START__";
constexpr std::string_view kPathEnd = "__QH_PATH_END__";
constexpr std::string_view kDefaultShell = "/bin/zsh";

// Runs a probe with the fixed allow-list only; nothing when it could not
// start or ran out of time.
std::optional<ChildRunResult> run_probe(const std::vector<std::string>& argv) {
  auto run = run_bounded_command(argv, kDoctorProbeSeconds, std::vector<std::string>{});
  if (!run.ok()) {
    log_record(LogLevel::Debug, fmt::format("doctor probe {} did not run: {}", argv.front(), run.error().to_string()));
    return std::nullopt;
  }
  return std::move(run).value();
}

std::vector<std::string_view> path_entries(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    // A missing colon counts as one at the end, and empty pieces are skipped: "a::b" gives "a" and
    // "b", and an empty PATH gives nothing.
    const size_t colon = std::min(path.find(':', start), path.size());
    if (colon > start) out.push_back(path.substr(start, colon - start));
    start = colon + 1;
  }
  return out;
}

std::optional<std::string> xcode_tools_path() {
  auto run = run_probe({"xcode-select", "-p"});
  if (!run || run->exit_code() != 0) return std::nullopt;
  // The directory printed by xcode-select, not a version number, becomes the check's version text.
  const std::string_view dir = trim(run->out);
  if (dir.empty()) return std::nullopt;
  return utf8_lossy(dir);
}

}  // namespace

std::optional<std::string> first_version_word(std::string_view text) {
  size_t i = 0;
  // Each pass skips white space and then one word, so i always advances. A text ending in white
  // space ends the loop with no match.
  while (i < text.size()) {
    while (i < text.size()) {
      const Utf8Char c = utf8_char_at(text, i);
      if (!is_unicode_space(c.code_point)) break;
      i += c.size;
    }
    const size_t start = i;
    while (i < text.size()) {
      const Utf8Char c = utf8_char_at(text, i);
      if (is_unicode_space(c.code_point)) break;
      i += c.size;
    }
    // Only the word's first byte is tested: for "rustc 1.79.0 (abc)" the result is "1.79.0".
    if (i > start && text[start] >= '0' && text[start] <= '9') return utf8_lossy(text.substr(start, i - start));
  }
  return std::nullopt;
}

std::optional<std::string> probe_tool_version(std::string_view program) {
  auto run = run_probe({std::string(program), "--version"});
  if (!run) return std::nullopt;
  if (run->exit_code() != 0) {
    log_record(LogLevel::Debug,
               fmt::format("doctor probe {} --version exited with {}", program, run->exit_code().value_or(-1)));
    return std::nullopt;
  }
  // Standard error is searched after standard output, so a version on either stream is found.
  return first_version_word(run->out + run->err);
}

std::vector<ToolchainCheck> probe_toolchain() {
  std::vector<ToolchainCheck> checks;
  auto bun = probe_tool_version("bun");
  checks.push_back({bun ? std::optional<std::string>("v" + *bun) : std::nullopt, "bun",
                    "see https://bun.sh/docs/installation"});

  const auto cargo = probe_tool_version("cargo");
  const auto rustc = probe_tool_version("rustc");
  std::optional<std::string> rust;
  if (cargo && rustc) {
    // With both tools found, the text is the cargo and rustc versions joined by " / "; with one,
    // that version alone; with neither, the check is missing.
    rust = fmt::format("{} / {}", *cargo, *rustc);
  } else {
    rust = cargo ? cargo : rustc;
  }
  checks.push_back({std::move(rust), "rust (cargo/rustc)", "see https://rustup.rs"});

  checks.push_back({xcode_tools_path(), "xcode CLT", "xcode-select --install"});
  return checks;
}

std::optional<std::string> login_path_from_output(std::string_view output) {
  const size_t start = output.find(kPathStart);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t from = start + kPathStart.size();
  const size_t end = output.find(kPathEnd, from);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view path = trim(output.substr(from, end - from));
  if (path.empty()) return std::nullopt;
  return utf8_lossy(path);
}

std::optional<std::string> probe_login_shell_path() {
  const std::string shell = env_raw("SHELL").value_or(std::string(kDefaultShell));
  auto run = run_probe({shell, "-lic", "printf '__QH_PATH_START__%s__QH_PATH_END__' \"$PATH\""});
  if (!run) return std::nullopt;
  auto path = login_path_from_output(run->out);
  if (!path) log_record(LogLevel::Debug, fmt::format("login shell {} printed no PATH between the markers", shell));
  return path;
}

std::vector<std::string> login_path_missing_entries(std::string_view login_path, std::string_view current_path,
                                                    MissingRepeats repeats) {
  const std::vector<std::string_view> current = path_entries(current_path);
  // present holds views into current_path's text, which outlives the loop.
  const std::set<std::string_view> present(current.begin(), current.end());
  std::set<std::string_view> yielded;
  std::vector<std::string> missing;
  for (std::string_view entry : path_entries(login_path)) {
    if (present.contains(entry)) continue;
    if (repeats == MissingRepeats::Once && !yielded.insert(entry).second) continue;
    missing.emplace_back(entry);
  }
  return missing;
}

}  // namespace qh
