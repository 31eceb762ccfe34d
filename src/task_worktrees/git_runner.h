#pragma once
// Git on a task's checkout: finding the top level of a project folder,
// judging finished commands, the common git directory, branch names, and
// quoting an argument for display. Every run goes through run_git.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "process_group/bounded.h"

namespace qh {

// A located checkout: its canonical top level, where its git runs, and the
// git program.
struct GitCheckout {
  std::filesystem::path root;
  std::filesystem::path git;
};

// The checkout whose top level is `folder`; a folder below the top level is
// refused.
Result<GitCheckout> locate_git(const std::filesystem::path& folder);

// The output unchanged when the exit code is 0, else an error carrying the
// redacted standard error, its lines as escape_control_chars_by_line shows
// them.
Result<ChildRunResult> check_command_output(ChildRunResult output);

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
