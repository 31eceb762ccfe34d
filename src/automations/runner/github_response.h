#pragma once
// One HTTP answer as `gh api --include` prints it: the response head (a
// status line and header lines, ended by an empty line) followed by the body.
// gh ends the status line with a line feed but the header lines and the
// empty line after them with a carriage return and a line feed; either form
// is read. Also what a watch check learns from the headers of any answer, and
// the failure an answer that is not a success stands for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automations/github_records.h"
#include "base/result.h"

namespace qh {

struct GithubResponse {
  uint16_t status = 0;
  // Names in ASCII lower case, values trimmed; one entry per name, the last
  // line of a repeated name winning.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;  // points into the text that was read

  std::optional<std::string_view> header(std::string_view lower_name) const;
};

// Reads gh's standard output. When the body itself begins with another head
// (gh shows every answer of a redirect), the last head is the one read.
// Errors: "GitHub output was not UTF-8", "GitHub returned no HTTP response
// headers", "GitHub response headers are invalid", "GitHub status is
// unavailable", or an invalid status number.
Result<GithubResponse> github_read_response(std::string_view output);

// The timing hints of the answers of one check.
struct GithubRateHints {
  int64_t min_interval_ms = 0;      // the largest x-poll-interval, in ms
  int64_t rate_limited_until = 0;   // Unix ms; 0 while no answer reported an exhausted limit
};

// Notes `x-poll-interval` and an exhausted `x-ratelimit-remaining` (with its
// `x-ratelimit-reset`, at least a minute from `now_ms`).
void github_note_rate_headers(const GithubResponse& response, int64_t now_ms, GithubRateHints& hints);

// The classified failure of an answer that is not a success: how long to
// wait, whether the rate limit is involved and whether retrying can help.
PollError github_status_error(const GithubResponse& response, int64_t now_ms);

}  // namespace qh
