#pragma once
// Running git on the user's projects safely and within bounds: a fixed set
// of options that switch off the pager, colour, hooks and the filesystem
// monitor, a time limit and an output cap on every run.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qh {

class ChildCommand;

// Where git runs: the canonical top level of a checkout, and the program.
struct GitCheckout {
  std::filesystem::path root;
  std::filesystem::path git;
};

// A finished command. The streams stay bytes so callers can insist on
// valid UTF-8 where they need it.
struct WorkspaceOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int32_t exit_code = 0;  // -1 when a signal ended the process
};

// Placed before the caller's arguments on every git run.
inline constexpr std::string_view kGitSafetyOptions[] = {
    "--no-pager", "--literal-pathspecs", "-c", "color.ui=false",   "-c", "core.quotepath=false",
    "-c",         "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
};
inline constexpr uint64_t kGitOutputCap = 2 * 1024 * 1024;  // per stream

// The checkout whose top level is `folder`; a folder below the top level is
// refused.
Result<GitCheckout> locate_git(const std::filesystem::path& folder);

// git with the safety options, the quiet environment, the checkout's root as
// working directory, a time limit and the output cap. A non-zero exit is not
// an error here.
Result<WorkspaceOutput> run_git_safe(const GitCheckout& checkout, const std::vector<std::string>& args,
                                     uint64_t timeout_secs);

// Starts the prepared command as leader of a new process group and waits
// for it within the limit and cap.
Result<WorkspaceOutput> run_workspace_command(ChildCommand& command, uint64_t timeout_secs, uint64_t cap);

// The output unchanged when the exit code is 0, else an error carrying the
// redacted standard error.
Result<WorkspaceOutput> check_command_output(WorkspaceOutput output);

// Text with invalid UTF-8 replaced and trailing white space removed.
std::string output_text_trimmed(std::string_view bytes);

// The canonical common git directory of a checkout.
Result<std::filesystem::path> git_common_dir(const GitCheckout& checkout);

// Refuses names git would misread or that are unfit to show, then asks git.
Status validate_branch_name(const GitCheckout& checkout, std::string_view name);

// Appends `arg` to `out` as one shell word: unchanged when it is plainly
// safe to paste, else in single quotes ("''" for the empty argument).
void shell_quote_arg(std::vector<std::string>& out, std::string_view arg);

}  // namespace qh
