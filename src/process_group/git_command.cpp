/*
 * Builds and runs git commands with the fixed safety options, and decodes C-quoted names from
 * git's output. git_child_command assembles each command in the same order: the quiet environment
 * for the directory, the caller's adjustment, the safety options, then the caller's arguments.
 * run_git hands it to run_workspace_command with a limit in seconds and a cap, and run_git_command
 * hands it to run_child with full limits. git_unquote_path uses git_read_quoted_name and decodes
 * only when the quoted name is the whole text.
 */
#include "process_group/git_command.h"

#include "process_group/child_command.h"
#include "process_group/git_env.h"
#include "process_group/resolve_executable.h"

namespace qh {

namespace {

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// The byte a one-letter escape stands for, or nothing.
std::optional<char> simple_escape(char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case 'a': return '\a';
    case 'b': return '\b';
    case 't': return '\t';
    case 'n': return '\n';
    case 'v': return '\v';
    case 'f': return '\f';
    case 'r': return '\r';
    default: return std::nullopt;
  }
}

// `git` in `dir` under the quiet environment, changed by `adjust`, with the
// safety options and then `args`.
ChildCommand git_child_command(const std::filesystem::path& git, const std::filesystem::path& dir,
                               const std::vector<std::string>& args, const GitEnvAdjust& adjust,
                               GitPathspecs pathspecs) {
  ChildCommand command = command_set_git_quiet_env(git, dir);
  // The adjustment runs before any argument is added, so an argument it adds would come before the
  // safety options; an empty function is skipped.
  if (adjust) adjust(command);
  for (std::string_view option : kGitSafetyOptions) {
    // Native drops only this single option; each -c keeps its setting, so the pairs stay intact.
    if (pathspecs == GitPathspecs::Native && option == "--literal-pathspecs") continue;
    command.arg(std::string(option));
  }
  command.args(args);
  return command;
}

}  // namespace

Result<std::filesystem::path> find_git(GitFallback fallback) {
  std::vector<std::filesystem::path> also;
  // With PathOnly no extra location is offered, so the search rests on PATH and whatever
  // resolve_executable tries by itself.
  if (fallback == GitFallback::SystemGit) also.emplace_back("/usr/bin/git");
  auto git = resolve_executable("git", also);
  if (!git) return AppError("Install Git to use source control");
  return git->path;
}

Result<ChildRunResult> run_git(const std::filesystem::path& git, const std::filesystem::path& dir,
                               const std::vector<std::string>& args, uint64_t timeout_secs, uint64_t output_cap) {
  // Same as the longer form with literal pathspecs and the default stop token, which never stops a
  // run.
  return run_git(git, dir, args, timeout_secs, output_cap, GitPathspecs::Literal);
}

Result<ChildRunResult> run_git(const std::filesystem::path& git, const std::filesystem::path& dir,
                               const std::vector<std::string>& args, uint64_t timeout_secs, uint64_t output_cap,
                               GitPathspecs pathspecs, const StopToken& stop) {
  ChildCommand command = git_child_command(git, dir, args, {}, pathspecs);
  return run_workspace_command(command, timeout_secs, output_cap, stop);
}

Result<ChildRunResult> run_git_command(const std::filesystem::path& git, const std::filesystem::path& dir,
                                       const std::vector<std::string>& args, const ChildLimits& limits,
                                       const GitEnvAdjust& adjust, GitPathspecs pathspecs) {
  ChildCommand command = git_child_command(git, dir, args, adjust, pathspecs);
  return run_child(command, limits);
}

std::optional<GitQuotedName> git_read_quoted_name(std::string_view text) {
  if (!text.starts_with('"')) return std::nullopt;
  GitQuotedName out;
  // Reading starts after the opening quote. The only successful return is at the closing quote, so
  // text that ends first is unfinished.
  size_t i = 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      out.length = i + 1;
      return out;
    }
    if (c != '\\') {
      out.name += c;
      ++i;
      continue;
    }
    // A backslash as the last byte leaves its escape unfinished.
    if (i + 1 >= text.size()) return std::nullopt;
    const char e = text[i + 1];
    if (auto byte = simple_escape(e)) {
      out.name += *byte;
      i += 2;
      continue;
    }
    // \ooo: the first digit at most 3, so the value fits one byte.
    if (i + 3 < text.size() && e >= '0' && e <= '3' && is_octal_digit(text[i + 2]) && is_octal_digit(text[i + 3])) {
      // For \101 the digits give 1*64 + 0*8 + 1 = 65; the largest, \377, gives 3*64 + 7*8 + 7 =
      // 255.
      const int value = (e - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      out.name += static_cast<char>(value);
      i += 4;
      continue;
    }
    // A backslash followed by anything else, such as a letter outside the escape list or fewer
    // than three octal digits, makes the name malformed.
    return std::nullopt;
  }
  return std::nullopt;
}

std::string git_unquote_path(std::string_view text) {
  auto quoted = git_read_quoted_name(text);
  // A quoted name followed by more text, for example a tab and another field, is returned whole
  // and undecoded rather than partly decoded.
  if (!quoted || quoted->length != text.size()) return std::string(text);
  return std::move(quoted->name);
}

}  // namespace qh
