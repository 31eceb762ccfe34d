/*
 * Looks for an executable by name in three places, cheapest first: this process's PATH, then fixed
 * candidate paths, then the user's interactive bash or zsh. The string helpers below pick apart
 * that shell's one line of `command -v` output, which is either an absolute path or an alias
 * definition. Each failure reads as "not found" and is at most logged.
 */
#include "process_group/resolve_executable.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "core/data_home.h"
#include "core/text.h"
#include "logging/logging.h"
#include "process_group/bounded.h"

namespace qh {

namespace {

constexpr uint64_t kShellLookupSecs = 5;

// What the login shell says the name runs, when it names an executable.
std::optional<std::filesystem::path> login_shell_lookup(std::string_view name) {
  // Only the shell's file name is tested, so "/usr/local/bin/zsh" qualifies as zsh.
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr) return std::nullopt;
  const std::filesystem::path shell_path(shell);
  const std::string base = shell_path.filename().native();
  if (base != "bash" && base != "zsh") return std::nullopt;

  // "-i" makes the shell load its interactive setup, so aliases and PATH changes made there are
  // visible; the name is always quoted, so it cannot inject shell syntax.
  auto run = run_bounded_command({shell, "-ic", "command -v " + shell_single_quote_always(name)}, kShellLookupSecs);
  if (!run.ok()) {
    log_record(LogLevel::Debug, fmt::format("login shell lookup of {}: {}", name, run.error().to_string()));
    return std::nullopt;
  }
  // A non-zero exit means the shell knows no such name.
  if (run->exit_code() != 0) return std::nullopt;

  const std::string text = run->out_text();
  std::string_view out = text;
  // Only the first line is kept; setup scripts may print more after it.
  if (const size_t nl = out.find('\n'); nl != std::string_view::npos) out = out.substr(0, nl + 1);
  const std::string_view line = trim(trim_line_ending(out));
  if (line.starts_with('/')) {
    std::filesystem::path p{std::string(line)};
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }

  // An alias report: "alias name=..." (bash) or "name=..." (zsh).
  auto rest = strip_formatted_prefix(line, "alias " + std::string(name) + "=");
  // bash reports "alias g='git'" and zsh "g=git"; both give the word git here.
  if (!rest) rest = strip_formatted_prefix(line, std::string(name) + "=");
  if (!rest) return std::nullopt;
  const std::string_view target = trim_quotes(*rest);
  // Exactly one word: an alias with arguments cannot be run as a program.
  const std::string_view word = trim(target);
  if (word.empty()) return std::nullopt;
  // Example: "alias ll='ls -l'" leaves "ls -l", which holds a blank and is refused.
  for (char c : word) {
    if (is_ascii_space(c)) return std::nullopt;
  }
  // The alias target is looked up on this process's PATH, not on the shell's.
  auto found = find_executable_on_path(word);
  if (found && is_executable_file(*found)) return found;
  return std::nullopt;
}

}  // namespace

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Any of the three execute bits counts, whether or not this user may actually run the file.
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<std::filesystem::path> find_executable_on_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // A name holding "/" is never searched on PATH, even a relative one such as "bin/tool".
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p{std::string(name)};
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Empty entries are skipped rather than read as the current directory: "/usr/bin::/bin" probes
    // only /usr/bin and /bin.
    if (!dir.empty()) {
      std::filesystem::path p = std::filesystem::path(std::string(dir)) / std::string(name);
      if (is_executable_file(p)) return p;
    }
    // substr with npos took the whole last entry, so the loop ends after probing it.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::filesystem::path expand_tilde_provider_paths(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (s == "~") return home_dir_or_root();
  // "~user/x" is not expanded and comes back unchanged.
  if (s.starts_with("~/")) return home_dir_or_root() / s.substr(2);
  return path;
}

std::string shell_single_quote_always(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Example: it's becomes 'it'\''s', closing the quote, writing an escaped quote, then
      // reopening.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string_view trim_line_ending(std::string_view text) {
  // Only one ending is removed, so "a\n\n" becomes "a\n".
  if (text.ends_with("\r\n")) return text.substr(0, text.size() - 2);
  if (text.ends_with('\n')) return text.substr(0, text.size() - 1);
  return text;
}

std::string_view trim_quotes(std::string_view text) {
  auto is_quote = [](char c) { return c == '\'' || c == '"'; };
  while (!text.empty() && is_quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_quote(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> strip_formatted_prefix(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

std::optional<ResolvedExecutable> resolve_executable(std::string_view name,
                                                     const std::vector<std::filesystem::path>& candidates) {
  if (auto p = find_executable_on_path(name)) return ResolvedExecutable{*p, "path"};
  for (const auto& c : candidates) {
    const std::filesystem::path p = expand_tilde_provider_paths(c);
    if (!is_executable_file(p)) continue;
    // The path is tested as lossy UTF-8 text, so a bundle is recognised from the substring alone,
    // wherever it appears in the path.
    const bool bundle = utf8_lossy(p.native()).find(".app/Contents/") != std::string::npos;
    return ResolvedExecutable{p, bundle ? "app-bundle" : "fallback-dir"};
  }
  // The shell lookup runs last because it starts a process that may take up to 5 seconds.
  if (auto p = login_shell_lookup(name)) return ResolvedExecutable{*p, "path"};
  return std::nullopt;
}

}  // namespace qh
