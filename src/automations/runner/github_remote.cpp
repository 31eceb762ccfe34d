/*
 * Finds the github.com owner/name that a project's git remote points at, and runs gh against that
 * repository. git_text is the one way git is asked here: it sets a ten-second limit, turns failed
 * commands into errors and trims the output. github_remote_resolve lists the remotes, reads the
 * chosen remote's URL and passes it to github_repository_from_url, whose owner/name check rests on
 * segment_ok.
 */
#include "automations/runner/github_remote.h"

#include "core/text.h"
#include "core/url.h"
#include "process_group/git_command.h"
#include "process_group/git_env.h"

namespace qh {

namespace {

constexpr uint64_t kGitRemoteSecs = 10;
constexpr uint64_t kJobLogSecs = 45;
constexpr uint64_t kJobLogCap = 4 * 1024 * 1024;
constexpr std::string_view kScpPrefix = "git@github.com:";

Result<std::string> git_text(const GitCheckout& checkout, const std::vector<std::string>& args) {
  QH_TRY_ASSIGN(raw, run_git(checkout.git, checkout.root, args, kGitRemoteSecs));
  QH_TRY_ASSIGN(out, check_command_output(std::move(raw)));
  return output_text_trimmed(out.out);
}

// A segment must be non-empty, must not begin with '-', and may hold only ASCII letters, digits,
// '.', '_' and '-'. So 'my.repo-2' passes, while '-x' and 'a b' fail.
bool segment_ok(std::string_view s) {
  if (s.empty() || s.front() == '-') return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::string> github_repository_from_url(std::string_view url_text) {
  std::string text(url_text);
  if (text.size() > 14 && text.starts_with(kScpPrefix)) {
    text = "https://" + std::string(kGithubHost) + "/" + text.substr(kScpPrefix.size());
  }
  auto parsed = parse_url(text);
  if (!parsed.ok()) {
    return std::move(parsed).error().context("Select an HTTPS or SSH remote of github.com for this project");
  }
  const Url& url = *parsed;
  const bool host_ok = url.host && url.host->kind == UrlHostKind::Domain && url.host->text == kGithubHost;
  if (!host_ok || (url.scheme != "https" && url.scheme != "ssh") || url.query || url.fragment) {
    return AppError("This connection supports only HTTPS and SSH remotes of github.com");
  }
  // Leading slashes and every trailing '.git' are removed, and then exactly one slash must remain.
  // '/octo/app.git' gives 'octo/app', while 'octo/app/tree' or 'octo' is refused.
  std::string_view path = url.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with(".git")) path.remove_suffix(4);
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos || path.find('/', slash + 1) != std::string_view::npos ||
      !segment_ok(path.substr(0, slash)) || !segment_ok(path.substr(slash + 1))) {
    return AppError("Invalid GitHub repository remote");
  }
  return std::string(path);
}

Result<GithubRemote> github_remote_resolve(const std::filesystem::path& project, std::string_view remote_name) {
  QH_TRY_ASSIGN(checkout, locate_git(project));
  QH_TRY_ASSIGN(remotes, git_text(checkout, {"remote"}));
  bool listed = false;
  // A remote counts only when a whole line of `git remote` equals the name, ignoring a trailing
  // carriage return. A name that is only a prefix of a listed remote does not match.
  for (std::string_view line : text_lines(remotes)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    listed = listed || line == remote_name;
  }
  if (!listed || remote_name.starts_with('-')) return AppError("Choose a configured GitHub remote");
  QH_TRY_ASSIGN(url, git_text(checkout, {"remote", "get-url", std::string(remote_name)}));
  QH_TRY_ASSIGN(repository, github_repository_from_url(url));
  auto gh = resolve_executable("gh", {"/opt/homebrew/bin/gh", "/usr/local/bin/gh"});
  if (!gh) return AppError("Install GitHub CLI, then sign in with gh auth login");
  return GithubRemote{std::move(checkout), std::move(*gh), std::string(remote_name), std::move(repository)};
}

bool github_same_repository(std::string_view a, std::string_view b) {
  // Only ASCII letters are folded, so 'Octo/App' and 'octo/app' are the same repository.
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

Result<std::string> fetch_check_job_log(const GithubRemote& remote, uint64_t job_id) {
  ChildCommand command = command_set_git_quiet_env(remote.gh.path, remote.checkout.root);
  command.arg("api").arg("repos/" + remote.repository + "/actions/jobs/" + std::to_string(job_id) + "/logs");
  QH_TRY_ASSIGN(raw, run_workspace_command(command, kJobLogSecs, kJobLogCap));
  QH_TRY_ASSIGN(out, check_command_output(std::move(raw)));
  return output_text_trimmed(out.out);
}

}  // namespace qh
