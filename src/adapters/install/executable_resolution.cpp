/*
 * Finds agent programs on this machine. resolve_executable tries PATH through
 * find_executable_on_path, then the candidate paths with "~" expanded. As a last resort it asks an
 * interactive bash or zsh through `command -v`. Each hit is tagged with how it was found.
 * is_executable_file is the test used at every step, and the smaller helpers handle quoting and
 * parsing of the shell's answer.
 */
#include "adapters/install/executable_resolution.h"

#include <system_error>

#include "adapters/shared/trim_quotes.h"
#include "core/env.h"
#include "core/text.h"
#include "process_group/bounded.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// Limit for the interactive shell run, in seconds.
constexpr uint64_t kShellLookupTimeoutSecs = 5;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits on ASCII white space and drops empty pieces, so " a  b " gives "a" and "b".
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Only bash or zsh, named by the last component of SHELL, is asked. Any other shell, or an unset
// SHELL, gives nothing.
std::optional<fs::path> shell_lookup(std::string_view name) {
  auto shell = env_raw("SHELL");
  if (!shell) return std::nullopt;
  const std::string last = fs::path(*shell).filename().native();
  if (last != "bash" && last != "zsh") return std::nullopt;
  // The shell sees the inherited environment: aliases and PATH additions
  // live in the user's own start-up files.
  auto run = run_bounded_command({*shell, "-ic", "command -v " + shell_single_quote_always(name)},
                                 kShellLookupTimeoutSecs, std::nullopt);
  // A failed run, a timeout or a non-zero exit means not found.
  if (!run.ok() || run->exit_code != 0) return std::nullopt;
  std::string_view out = run->out;
  const size_t nl = out.find('\n');
  // Only the first line of output counts.
  std::string_view first = nl == std::string_view::npos ? out : out.substr(0, nl + 1);
  first = trim(trim_line_ending(first));
  if (first.empty()) return std::nullopt;
  // An absolute path is accepted only if it is executable. Any other answer must be an alias form,
  // "alias name=value" or "name=value".
  if (first.front() == '/') {
    fs::path p{std::string(first)};
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  auto rest = strip_formatted_prefix(first, name);
  if (!rest) return std::nullopt;
  // The value, with quotes trimmed, must be exactly one word. For example, alias
  // codex='/opt/x/codex' yields /opt/x/codex, which contains '/' and is therefore checked
  // directly.
  const auto w = words(trim_quotes(*rest));
  if (w.size() != 1) return std::nullopt;
  auto found = find_executable_on_path(w.front());
  if (!found || !is_executable_file(*found)) return std::nullopt;
  return found;
}

}  // namespace

fs::path install_home_dir() {
  auto home = env_raw("HOME");
  // An unset or empty HOME falls back to "/".
  if (!home || home->empty()) return fs::path("/");
  return fs::path(*home);
}

// Regular files with any execute bit set; fs::status follows symlinks, and a stat error counts as
// not executable.
bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || st.type() != fs::file_type::regular) return false;
  const auto perms = st.permissions();
  return (perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none;
}

// Only "~" and a leading "~/" are expanded; "~user" is left as is.
fs::path expand_tilde_provider_paths(const fs::path& path) {
  const std::string& s = path.native();
  if (s == "~") return install_home_dir();
  if (s.rfind("~/", 0) == 0) return install_home_dir() / s.substr(2);
  return path;
}

// Always quotes, even when not needed; it's becomes 'it'\''s'.
std::string shell_single_quote_always(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

// Removes one trailing "\n" and then a "\r" before it; a lone trailing "\r" stays.
std::string_view trim_line_ending(std::string_view text) {
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  }
  return text;
}

// The alias form is tried before the plain form.
std::optional<std::string_view> strip_formatted_prefix(std::string_view text, std::string_view name) {
  const std::string alias_prefix = "alias " + std::string(name) + "=";
  if (text.substr(0, alias_prefix.size()) == alias_prefix) return text.substr(alias_prefix.size());
  const std::string plain_prefix = std::string(name) + "=";
  if (text.substr(0, plain_prefix.size()) == plain_prefix) return text.substr(plain_prefix.size());
  return std::nullopt;
}

std::optional<fs::path> find_executable_on_path(std::string_view name) {
  // A name containing '/' is checked as a path and PATH is not searched.
  if (name.find('/') != std::string_view::npos) {
    fs::path p{std::string(name)};
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  auto path_var = env_raw("PATH");
  if (!path_var) return std::nullopt;
  std::string_view rest = *path_var;
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // Empty PATH entries are skipped rather than read as the current directory; an unset PATH
    // finds nothing.
    if (!entry.empty()) {
      fs::path candidate = fs::path(std::string(entry)) / std::string(name);
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<ResolvedExecutable> resolve_executable(std::string_view name, const std::vector<fs::path>& candidates) {
  if (auto p = find_executable_on_path(name)) return ResolvedExecutable{*p, "path"};
  for (const fs::path& c : candidates) {
    const fs::path expanded = expand_tilde_provider_paths(c);
    if (!is_executable_file(expanded)) continue;
    // The tag depends only on whether the path contains ".app/Contents/".
    const bool bundle = utf8_lossy(expanded.native()).find(".app/Contents/") != std::string::npos;
    return ResolvedExecutable{expanded, bundle ? "app-bundle" : "fallback-dir"};
  }
  if (auto p = shell_lookup(name)) return ResolvedExecutable{*p, "path"};
  return std::nullopt;
}

}  // namespace qh
