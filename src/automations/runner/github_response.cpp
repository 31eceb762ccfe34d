/*
 * Parses the text `gh api --include` prints into a status, headers and body, then turns the
 * headers into timing hints and classified errors. github_read_response finds the last response
 * head with split_head and reads the status and headers from it. It leaves the body as a view into
 * the caller's text, so that text must outlive the result. github_note_rate_headers folds the
 * hints of each answer of a check into one GithubRateHints, and github_status_error builds the
 * PollError of a failed answer. Both keep a floor of one minute (kMinimumWaitMs).
 */
#include "automations/runner/github_response.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/saturating.h"
#include "core/text.h"

namespace qh {

namespace {

constexpr size_t kHeadMinBytes = 5;
constexpr size_t kHeadMaxBytes = 65536;
constexpr int64_t kMinimumWaitMs = 60'000;

struct Split {
  std::string_view head;
  std::string_view rest;
};

// The head ends at the first empty line, whether lines end in "\n" or
// "\r\n"; the rest follows that line.
std::optional<Split> split_head(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Example: 'HTTP/1.1 200\r\nA: b\r\n\r\nbody' gives the head 'HTTP/1.1 200\r\nA: b\r\n' and
    // the rest 'body'. Text with no empty line yields nothing.
    if (line.empty()) return Split{text.substr(0, start), text.substr(nl + 1)};
    start = nl + 1;
  }
  return std::nullopt;
}

Result<uint16_t> read_status(std::string_view head) {
  std::string_view first = head.substr(0, head.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  // The second word separated by white space.
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < first.size() && words.size() < 2) {
    while (i < first.size() && is_ascii_space(first[i])) ++i;
    const size_t begin = i;
    while (i < first.size() && !is_ascii_space(first[i])) ++i;
    if (i > begin) words.push_back(first.substr(begin, i - begin));
  }
  if (words.size() < 2) return AppError("GitHub status is unavailable");
  // 'HTTP/2 304' gives 304. A missing second word, or a number above 65535, is an error rather
  // than a truncated status.
  const auto value = parse_u64_decimal(words[1]);
  if (!value || *value > 65535) return AppError(fmt::format("invalid HTTP status {}", debug_quoted(words[1])));
  return static_cast<uint16_t>(*value);
}

void read_headers(std::string_view head, GithubResponse& out) {
  for (std::string_view line : text_lines(head)) {
    while (line.ends_with('\r') || line.ends_with('\n')) line.remove_suffix(1);
    const size_t colon = line.find(':');
    // The status line and any other line without a colon are skipped. Names are lower-cased but
    // not trimmed, so a space before the colon stays in the name.
    if (colon == std::string_view::npos) continue;
    std::string name = ascii_lower(line.substr(0, colon));
    std::string value(trim(line.substr(colon + 1)));
    auto it = std::find_if(out.headers.begin(), out.headers.end(), [&](const auto& h) { return h.first == name; });
    if (it != out.headers.end()) {
      it->second = std::move(value);
    } else {
      out.headers.emplace_back(std::move(name), std::move(value));
    }
  }
}

// A header holding a decimal integer; anything else counts as 0.
int64_t header_integer(const GithubResponse& r, std::string_view name) {
  const auto v = r.header(name);
  if (!v) return 0;
  return parse_i64_decimal(*v).value_or(0);
}

bool rate_limit_exhausted(const GithubResponse& r) { return r.header("x-ratelimit-remaining") == "0"; }

}  // namespace

// An exact, linear match, so the caller must pass the name already in lower case, as read_headers
// stored it.
std::optional<std::string_view> GithubResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return std::string_view(value);
  }
  return std::nullopt;
}

Result<GithubResponse> github_read_response(std::string_view output) {
  if (!is_valid_utf8(output)) return AppError("GitHub output was not UTF-8");
  std::string_view text = output;
  Split split;
  for (;;) {
    const auto found = split_head(text);
    if (!found) return AppError("GitHub returned no HTTP response headers");
    split = *found;
    if (split.rest.size() > 4 && split.rest.starts_with("HTTP/")) {
      text = split.rest;
      continue;
    }
    break;
  }
  if (split.head.size() < kHeadMinBytes || split.head.size() > kHeadMaxBytes || !split.head.starts_with("HTTP/")) {
    return AppError("GitHub response headers are invalid");
  }
  GithubResponse out;
  QH_TRY_ASSIGN(status, read_status(split.head));
  out.status = status;
  read_headers(split.head, out);
  out.body = split.rest;
  return out;
}

void github_note_rate_headers(const GithubResponse& r, int64_t now_ms, GithubRateHints& hints) {
  if (r.header("x-poll-interval")) {
    // A negative or unreadable interval counts as 0 and never lowers an earlier hint. A value of
    // '60' raises min_interval_ms to at least 60000.
    const int64_t secs = std::max<int64_t>(header_integer(r, "x-poll-interval"), 0);
    hints.min_interval_ms = std::max(hints.min_interval_ms, saturating_mul(1000, secs));
  }
  if (rate_limit_exhausted(r)) {
    // The wait runs to the latest of three times: an earlier note, the reset time (seconds turned
    // into ms), and one minute from now. A reset already past still gives now_ms + 60000.
    hints.rate_limited_until = std::max({hints.rate_limited_until,
                                         saturating_mul(1000, header_integer(r, "x-ratelimit-reset")),
                                         saturating_add(now_ms, kMinimumWaitMs)});
  }
}

PollError github_status_error(const GithubResponse& r, int64_t now_ms) {
  PollError e;
  e.message = fmt::format(
      "GitHub returned HTTP {}. Check your account, repository access, and API limits before resuming.", r.status);
  int64_t retry_wait = kMinimumWaitMs;
  const auto retry_after = r.header("retry-after");
  if (retry_after) {
    if (const auto secs = parse_i64_decimal(*retry_after)) {
      // Retry-After in whole seconds is raised to at least 60: '30' gives 60000 ms and '120' gives
      // 120000. A date or other text keeps the one-minute default.
      retry_wait = saturating_mul(1000, std::max<int64_t>(*secs, 60));
    }
  }
  int64_t rate_wait = 0;
  if (rate_limit_exhausted(r)) {
    rate_wait = saturating_sub(saturating_mul(1000, header_integer(r, "x-ratelimit-reset")), now_ms);
  }
  e.retry_after_ms = std::max({retry_wait, rate_wait, kMinimumWaitMs});
  // Any Retry-After header marks the error as rate-limited, even one that did not parse. Only 401,
  // 404 and 422 count as failures that retrying cannot cure.
  e.rate_limited = rate_limit_exhausted(r) || r.status == 429 || retry_after.has_value();
  e.permanent = r.status == 401 || r.status == 404 || r.status == 422;
  return e;
}

}  // namespace qh
