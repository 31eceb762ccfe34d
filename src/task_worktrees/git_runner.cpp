/*
 * Runs git queries through run_git, each with the kRevParseSecs limit, and turns the results into
 * checked values. locate_git canonicalizes a folder and accepts it only when git's reported top
 * level resolves to that same path. git_common_dir resolves the shared git directory, and
 * validate_branch_name screens a name locally before asking git. Every git call passes its raw
 * result through check_command_output, so a nonzero exit becomes an error carrying trimmed,
 * redacted standard error. shell_quote_arg does not use git and only builds text.
 */
#include "task_worktrees/git_runner.h"

#include <fmt/format.h>
#include <system_error>

#include "core/text.h"
#include "process_group/git_command.h"
#include "redact/redact.h"

namespace qh {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kRevParseSecs = 10;

// Characters that never need quoting in a POSIX shell word.
bool plainly_safe(char c) {
  // Only ASCII letters, digits and these few punctuation marks pass; a space, a quote, '$', '*' or
  // any byte at or above 0x80 forces quoting.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/' || c == ',' || c == ':' || c == '=' || c == '+' || c == '@' || c == '%';
}

}  // namespace

std::string output_text_trimmed(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  // Only the end is trimmed, which drops the trailing newline of a one-line git answer and keeps
  // any leading spaces.
  return std::string(trim_end(text));
}

Result<ChildRunResult> check_command_output(ChildRunResult output) {
  // The exit code is optional: a run with no code compares unequal to 0, so it is treated as a
  // failure and reported as exit -1.
  if (output.exit_code() == 0) return output;
  std::string text = escape_control_chars_by_line(trim(redact_secrets(utf8_lossy(output.err)).text));
  // If nothing is left after redaction and trimming, a placeholder keeps the message from ending
  // in a bare colon.
  if (text.empty()) text = "no diagnostic output";
  return AppError(fmt::format("Command failed (exit {}): {}", output.exit_code().value_or(-1), text));
}

Result<GitCheckout> locate_git(const fs::path& folder) {
  // An empty path and a bare root such as "/" are refused before the disk is touched; for "/" the
  // root path exists and the relative path is empty.
  if (folder.empty() || (folder.has_root_path() && folder.relative_path().empty())) {
    return AppError("Choose a project first");
  }
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return AppError(ec.message()).context("Project folder is unavailable");
  QH_TRY_ASSIGN(git, find_git());
  GitCheckout checkout{root, git};

  QH_TRY_ASSIGN(raw, run_git(checkout.git, checkout.root, {"rev-parse", "--show-toplevel"}, kRevParseSecs));
  QH_TRY_ASSIGN(out, check_command_output(std::move(raw)));
  std::string top = output_text_trimmed(out.out);
  fs::path top_canonical = fs::canonical(top, ec);
  if (ec) return AppError(ec.message()).context(fmt::format("could not resolve {}", top));
  // Both sides are canonical, so a folder reached through a symlink still matches, while a
  // subdirectory of a repository reports a different top level and is refused.
  if (top_canonical != root) {
    return AppError(fmt::format("Open the repository root in a project window to manage its changes: {}", top));
  }
  return checkout;
}

Result<fs::path> git_common_dir(const GitCheckout& checkout) {
  QH_TRY_ASSIGN(raw, run_git(checkout.git, checkout.root, {"rev-parse", "--git-common-dir"}, kRevParseSecs));
  QH_TRY_ASSIGN(out, check_command_output(std::move(raw)));
  // A relative answer is relative to the root; an absolute one stands alone.
  fs::path dir = checkout.root / fs::path(output_text_trimmed(out.out));
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) return AppError(ec.message()).context(fmt::format("could not resolve {}", display_path(dir)));
  return canonical;
}

Status validate_branch_name(const GitCheckout& checkout, std::string_view name) {
  // A leading '-' would read as an option, so it is refused up front. The loop only runs when
  // these checks pass and the text is valid UTF-8, and it steps one code point at a time. git
  // check-ref-format has the final word.
  bool bad = name.empty() || name.size() > 200 || name.front() == '-' || name.front() == '@' || !is_valid_utf8(name);
  for (size_t i = 0; !bad && i < name.size();) {
    const Utf8Char c = utf8_char_at(name, i);
    bad = is_control_char(c.code_point);
    i += c.size;
  }
  if (bad) return AppError("Enter a valid branch name");
  QH_TRY_ASSIGN(raw,
                run_git(checkout.git, checkout.root, {"check-ref-format", "--branch", std::string(name)}, kRevParseSecs));
  QH_TRY_STATUS(check_command_output(std::move(raw)));
  return ok_status();
}

void shell_quote_arg(std::vector<std::string>& out, std::string_view arg) {
  // An empty argument is never left bare, since it would vanish from a command line; it goes
  // through the quoting path and becomes ''.
  bool safe = !arg.empty();
  for (char c : arg) safe = safe && plainly_safe(c);
  if (safe) {
    out.emplace_back(arg);
    return;
  }
  std::string quoted = "'";
  for (char c : arg) {
    if (c == '\'') {
      // A single quote cannot appear inside single quotes, so it closes the quote, adds an escaped
      // quote and reopens it: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  out.push_back(std::move(quoted));
}

}  // namespace qh
