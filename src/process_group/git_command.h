#pragma once
// The one way the program runs git on a user's project: a fixed set of
// options that switch off the pager, colour, hooks and the filesystem
// monitor and keep non-ASCII names unquoted, the quiet environment, a time
// limit and an output cap on every run. Also reads the C-quoted names git
// prints for paths with unusual characters.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "process_group/bounded.h"

namespace qh {

class ChildCommand;

// Placed before the caller's arguments on every git run.
inline constexpr std::string_view kGitSafetyOptions[] = {
    "--no-pager", "--literal-pathspecs", "-c", "color.ui=false",   "-c", "core.quotepath=false",
    "-c",         "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
};
// The usual cap on each output stream of a git run.
inline constexpr uint64_t kGitOutputCap = 2 * 1024 * 1024;

// Where the program looks for git when PATH has none.
enum class GitFallback : uint8_t { SystemGit, PathOnly };

// The git program: `git` on PATH, else /usr/bin/git (unless PathOnly), else
// what the login shell runs for `git`. Fails with "Install Git to use source
// control".
Result<std::filesystem::path> find_git(GitFallback fallback = GitFallback::SystemGit);

// Runs `git` with the safety options and then `args`, in `dir` (any
// directory: git finds the work tree above it), under the quiet
// environment, in a process group of its own, within `timeout_secs` and
// with `output_cap` on each stream. A non-zero exit is a result, not an
// error; a time-out, a held pipe or a start failure is an error.
Result<ChildRunResult> run_git(const std::filesystem::path& git, const std::filesystem::path& dir,
                               const std::vector<std::string>& args, uint64_t timeout_secs,
                               uint64_t output_cap = kGitOutputCap);

// How a run's paths are read: literally (the safety default), or as git
// reads them by itself, for the commands that refuse to run at all under
// --literal-pathspecs (`check-ignore`). Only for paths the program itself
// names.
enum class GitPathspecs : uint8_t { Literal, Native };
// `stop` ends the run early (the group killed) with an error.
Result<ChildRunResult> run_git(const std::filesystem::path& git, const std::filesystem::path& dir,
                               const std::vector<std::string>& args, uint64_t timeout_secs, uint64_t output_cap,
                               GitPathspecs pathspecs, const StopToken& stop = {});

// What a caller changes in git's quiet environment before the run (for
// example the secrets and agent variables it removes); nothing by default.
using GitEnvAdjust = std::function<void(ChildCommand&)>;

// The runner beneath run_git, for callers that need the run's own result
// (early ends included) or an environment of their own: `git` in `dir`
// under the quiet environment, changed by `adjust`, with the safety options
// and then `args`.
Result<ChildRunResult> run_git_command(const std::filesystem::path& git, const std::filesystem::path& dir,
                                       const std::vector<std::string>& args, const ChildLimits& limits,
                                       const GitEnvAdjust& adjust = {},
                                       GitPathspecs pathspecs = GitPathspecs::Literal);

// A C-quoted name at the start of `text`, as git prints names holding a
// double quote, a backslash, a blank or a control character: the decoded
// bytes and how many bytes of `text` it took, both quotes included.
struct GitQuotedName {
  std::string name;
  size_t length = 0;
};

// Reads the quoted name `text` begins with: the escapes \" \\ \a \b \t \n
// \v \f \r and three-digit octal bytes \ooo. Nothing when `text` does not
// begin with a double quote or the quoted name is malformed or unfinished.
std::optional<GitQuotedName> git_read_quoted_name(std::string_view text);

// A path as git prints it: a quoted name that is the whole of `text` is
// decoded; anything else is returned unchanged.
std::string git_unquote_path(std::string_view text);

}  // namespace qh
