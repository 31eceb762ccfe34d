#include "task_worktrees/git_runner.h"

#include <sys/wait.h>

#include <fmt/format.h>
#include <system_error>

#include "core/text.h"
#include "process_group/bounded.h"
#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "process_group/resolve_executable.h"
#include "provider_driver/child_environment.h"
#include "redact/redact.h"

namespace qh {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kRevParseSecs = 10;

// Characters that never need quoting in a POSIX shell word.
bool plainly_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/' || c == ',' || c == ':' || c == '=' || c == '+' || c == '@' || c == '%';
}

}  // namespace

std::string output_text_trimmed(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  return std::string(trim_end(text));
}

Result<WorkspaceOutput> run_workspace_command(ChildCommand& command, uint64_t timeout_secs, uint64_t cap) {
  // Its own group, so a runaway child and everything it started go together.
  command.grouping(ProcessGrouping::NewProcessGroup);
  auto child = command.spawn();
  if (!child.ok()) return std::move(child).error().context("Could not start workspace command");
  QH_TRY_ASSIGN(bounded, bounded_output_run(*child, timeout_secs, cap));
  switch (bounded.outcome) {
    case BoundedOutcome::TimedOut:
      return AppError(fmt::format(
          "Workspace command timed out after {} seconds. Refresh to inspect its resulting state", timeout_secs));
    case BoundedOutcome::PipesHeldOpen:
      return AppError("Command exited but a child process kept its output open; refresh before retrying");
    case BoundedOutcome::Completed: break;
  }
  int status = static_cast<int>(bounded.status);
  int32_t code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return WorkspaceOutput{std::move(bounded.out), std::move(bounded.err), code};
}

Result<WorkspaceOutput> run_git_safe(const GitCheckout& checkout, const std::vector<std::string>& args,
                                     uint64_t timeout_secs) {
  ChildCommand command = command_set_git_quiet_env(checkout.git, checkout.root);
  for (std::string_view option : kGitSafetyOptions) command.arg(std::string(option));
  command.args(args);
  return run_workspace_command(command, timeout_secs, kGitOutputCap);
}

Result<WorkspaceOutput> check_command_output(WorkspaceOutput output) {
  if (output.exit_code == 0) return output;
  std::string text(trim(redact_secrets(utf8_lossy(output.stderr_bytes)).text));
  if (text.empty()) text = "no diagnostic output";
  return AppError(fmt::format("Command failed (exit {}): {}", output.exit_code, text));
}

Result<GitCheckout> locate_git(const fs::path& folder) {
  if (folder.empty() || (folder.has_root_path() && folder.relative_path().empty())) {
    return AppError("Choose a project first");
  }
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return AppError(ec.message()).context("Project folder is unavailable");
  auto git = resolve_executable("git", {fs::path("/usr/bin/git")});
  if (!git) return AppError("Install Git to use source control");
  GitCheckout checkout{root, git->path};

  QH_TRY_ASSIGN(raw, run_git_safe(checkout, {"rev-parse", "--show-toplevel"}, kRevParseSecs));
  QH_TRY_ASSIGN(out, check_command_output(std::move(raw)));
  std::string top = output_text_trimmed(out.stdout_bytes);
  fs::path top_canonical = fs::canonical(top, ec);
  if (ec) return AppError(ec.message()).context(fmt::format("could not resolve {}", top));
  if (top_canonical != root) {
    return AppError(fmt::format("Open the repository root in a project window to manage its changes: {}", top));
  }
  return checkout;
}

Result<fs::path> git_common_dir(const GitCheckout& checkout) {
  QH_TRY_ASSIGN(raw, run_git_safe(checkout, {"rev-parse", "--git-common-dir"}, kRevParseSecs));
  QH_TRY_ASSIGN(out, check_command_output(std::move(raw)));
  // A relative answer is relative to the root; an absolute one stands alone.
  fs::path dir = checkout.root / fs::path(output_text_trimmed(out.stdout_bytes));
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) return AppError(ec.message()).context(fmt::format("could not resolve {}", display_path(dir)));
  return canonical;
}

Status validate_branch_name(const GitCheckout& checkout, std::string_view name) {
  bool bad = name.empty() || name.size() > 200 || name.front() == '-' || name.front() == '@' || !is_valid_utf8(name);
  for (size_t i = 0; !bad && i < name.size();) {
    const Utf8Char c = utf8_char_at(name, i);
    bad = is_control_char(c.code_point);
    i += c.size;
  }
  if (bad) return AppError("Enter a valid branch name");
  QH_TRY_ASSIGN(raw, run_git_safe(checkout, {"check-ref-format", "--branch", std::string(name)}, kRevParseSecs));
  QH_TRY_STATUS(check_command_output(std::move(raw)));
  return ok_status();
}

void shell_quote_arg(std::vector<std::string>& out, std::string_view arg) {
  bool safe = !arg.empty();
  for (char c : arg) safe = safe && plainly_safe(c);
  if (safe) {
    out.emplace_back(arg);
    return;
  }
  std::string quoted = "'";
  for (char c : arg) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  out.push_back(std::move(quoted));
}

}  // namespace qh
