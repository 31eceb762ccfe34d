#pragma once
// Turning a project folder and the name of one of its git remotes into the
// GitHub repository (owner/name) and the `gh` program to talk to it with.
// Only remotes on github.com itself, over HTTPS or SSH, are accepted, and
// nothing is asked of the network to decide.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "process_group/resolve_executable.h"
#include "task_worktrees/git_runner.h"

namespace qh {

inline constexpr std::string_view kGithubHost = "github.com";

struct GithubRemote {
  GitCheckout checkout;
  ResolvedExecutable gh;
  std::string remote;
  std::string repository;  // owner/name as the remote's URL writes it
};

// Errors: those of locate_git and of git itself; "Choose a configured
// GitHub remote" for a name that is not among the remotes or begins with
// "-"; the refusals of URLs that are not github.com over HTTPS or SSH;
// "Invalid GitHub repository remote" for a path that is not owner/name;
// "Install GitHub CLI, then sign in with gh auth login".
Result<GithubRemote> github_remote_resolve(const std::filesystem::path& project, std::string_view remote_name);

// The repository of a remote URL (after the scp-like form
// git@github.com:owner/name is read as https), with the same refusals.
Result<std::string> github_repository_from_url(std::string_view url);

// Whether two owner/name texts name one repository: the same length and
// equal with ASCII letters folded to lower case.
bool github_same_repository(std::string_view a, std::string_view b);

// `gh api repos/{repository}/actions/jobs/{id}/logs` in the project: the log
// text with trailing white space removed. 45 seconds, 4 MiB.
Result<std::string> fetch_check_job_log(const GithubRemote& remote, uint64_t job_id);

}  // namespace qh
