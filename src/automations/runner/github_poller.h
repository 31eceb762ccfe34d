#pragma once
// One GitHub check of one watch: the issues or pull requests of the watched
// repository that changed since the watch's cursor, asked of GitHub through
// the user's own `gh` page by page, oldest change first, turned into events.
// Writes nothing; the recorder stores what it returns.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "automations/automation_records.h"
#include "base/result.h"

namespace qh {

inline constexpr std::string_view kGithubApiHost = "api.github.com";
inline constexpr size_t kGithubPollMaxPages = 10;

struct GithubFetchResult {
  std::vector<GithubEvent> events;
  std::optional<std::string> etag;
  std::optional<std::string> etag_endpoint;
  int64_t cursor = 0;              // Unix ms
  int64_t min_interval_ms = 0;     // the largest x-poll-interval seen
  int64_t rate_limited_until = 0;  // Unix ms; 0 when no answer reported an exhausted rate limit
};

// A whole check may take this long.
inline constexpr std::chrono::milliseconds kGithubCheckBudget{45000};

// The endpoint of the first page: "/repos/<repository>/issues?" and the
// form-encoded query (state, sort, direction, per_page, since = the cursor
// less a second in whole seconds, labels when the watch has any). Fails
// with "GitHub cursor is invalid" for a cursor no date can show.
Result<std::string> github_poll_first_endpoint(const GithubWatch& watch, int64_t cursor_at);

// The endpoint of the next page named by a `link` header, or nothing when it
// names none. The address must be https on GitHub's API host without port,
// credentials or fragment, its path the watched repository's issues, by name
// or by number (`/repositories/<id>/issues`, the same id on every page:
// `repository_id` holds the one seen first). Fails with "GitHub pagination
// moved outside the reviewed repository" otherwise.
Result<std::optional<std::string>> github_next_page_endpoint(std::string_view link, const GithubWatch& watch,
                                                             std::optional<std::string>& repository_id);

// The arguments after gh's path for one page.
std::vector<std::string> github_poll_page_args(const std::string& endpoint, const std::optional<std::string>& etag);

// Runs the check with `gh` in `project` (see the file comment). The cancel
// flag is read before each page and while gh runs. Failures GitHub
// classified are PollErrors (an HTTP status, the rate limit reached while
// paging); all others are plain errors.
Result<GithubFetchResult> github_poll_fetch_issues(const std::filesystem::path& gh,
                                                   const std::filesystem::path& project, const GithubWatch& watch,
                                                   const PollState& state, const std::atomic<bool>& cancel,
                                                   std::chrono::milliseconds budget = kGithubCheckBudget);

}  // namespace qh
