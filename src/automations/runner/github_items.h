#pragma once
// The items of one page of a watch check, as the check's `--jq` program
// leaves them: which of them become events, and the events themselves. Item
// text comes from whoever may open an issue on the repository, so every
// member is checked for its type and cut to the record's limits, and an item
// whose address lies outside the watched repository fails the check.

#include <cstdint>
#include <string_view>
#include <vector>

#include "automations/automation_records.h"
#include "base/result.h"

namespace qh {

// The program gh runs over each page: per item the number, the first 256
// characters of the title, the first 2048 of the body (empty when none),
// whether the body was longer, the web address, the author's login and
// association, the label names, both times and whether it is a pull request.
inline constexpr std::string_view kGithubItemsJq =
    "map({number,title:(.title[0:256]),body:((.body // \"\")[0:2048]),body_truncated:((.body // \"\" | "
    "length)>2048),html_url,author:.user.login,author_association,labels:[.labels[].name],created_at,updated_at,"
    "is_pull_request:has(\"pull_request\")})";

inline constexpr size_t kGithubPageMaxItems = 100;
inline constexpr size_t kEventTitleMaxBytes = 1024;
inline constexpr size_t kEventBodyMaxBytes = 8192;
inline constexpr size_t kEventNameMaxBytes = 100;  // author and each label
inline constexpr int64_t kGithubItemEarliestMs = 946684800000;  // 2000-01-01T00:00:00Z
inline constexpr int64_t kGithubItemLatestMs = 4133980800000;   // 2101-01-01T00:00:00Z

struct GithubPage {
  std::vector<GithubEvent> events;
  int64_t cursor = 0;  // the larger of the cursor given and every item's update time
};

// Reads the page body (a JSON array of at most 100 items) for `watch`. Items
// of the other kind, changed before `activated_at`, by authors who are not
// owners, members or collaborators, or without every watched label are
// skipped but still move the cursor. Errors (each fails the whole check):
// "GitHub returned an invalid item list", "GitHub returned an unexpected
// issue list", "GitHub page exceeded 100 items", "GitHub item has no valid
// timestamp", "GitHub item timestamps are outside the supported range",
// "GitHub item labels are unavailable", "Invalid GitHub label", "GitHub item
// has no number", "GitHub item has no valid URL", "GitHub item points
// outside the reviewed repository; check whether it was renamed".
Result<GithubPage> github_page_events(std::string_view body, const GithubWatch& watch, int64_t activated_at,
                                      int64_t cursor);

// `text` with every NUL replaced by U+FFFD, then cut to at most `max_bytes`
// at a character boundary; `cut` (when given) tells whether anything was cut.
std::string github_clean_text(std::string_view text, size_t max_bytes, bool* cut = nullptr);

}  // namespace qh
