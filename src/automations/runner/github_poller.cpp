/*
 * Runs one check of a watch with gh api. It builds the first issues endpoint from the cursor, then
 * fetches page after page by each Link rel="next" that stays on the watched repository, all within
 * one budget measured on a steady clock. Each page updates the rate hints, its items become
 * events, and the cursor rises to the largest update time. A stored validator is sent only for the
 * first page of the same endpoint, and a 304 ends the check with no events. Any error returns no
 * events, so the old cursor stays.
 */
#include "automations/runner/github_poller.h"

#include <fmt/format.h>

#include "automations/automation_validation.h"
#include "automations/github_records.h"
#include "automations/runner/github_items.h"
#include "automations/runner/github_remote.h"
#include "automations/runner/github_response.h"
#include "core/clock.h"
#include "core/saturating.h"
#include "core/text.h"
#include "core/url.h"
#include "process_group/child_run.h"
#include "process_group/git_env.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kValidatorMaxBytes = 1024;
constexpr std::string_view kUnreachable = "GitHub could not be reached. Check network access and gh auth status";
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the instants a cursor
// may name.
constexpr int64_t kEarliestCursorSecs = -62135596800;
constexpr int64_t kLatestCursorSecs = 253402300799;

// A validator goes into an If-None-Match header argument, so only one of at most 1,024 bytes
// without control codes is used.
bool valid_validator(std::string_view etag) {
  return etag.size() <= kValidatorMaxBytes && !has_control_code(etag);
}

bool cancelled(const std::atomic<bool>& cancel) { return cancel.load(std::memory_order_acquire); }

// "/repositories/<digits>/issues": the digits.
std::optional<std::string_view> repository_number(std::string_view path) {
  constexpr std::string_view kPrefix = "/repositories/";
  constexpr std::string_view kSuffix = "/issues";
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return std::nullopt;
  const std::string_view id = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return id;
}

// One page: gh run under the remaining budget, its answer read.
Result<ChildRunResult> run_page(const fs::path& gh, const fs::path& project, const std::vector<std::string>& args,
                                 Clock::duration remaining, const std::atomic<bool>& cancel) {
  ChildCommand command = command_set_git_quiet_env(gh, project);
  command.args(args);
  QH_TRY_ASSIGN(run, run_child(command, capture_limits(remaining, StopToken::watching(cancel))));
  if (run.end != ChildEnd::Exited) {
    return AppError("GitHub check was cancelled or exceeded its time/output limit");
  }
  return run;
}

}  // namespace

// The query starts one second before the cursor. Division floors for negative times: since = -1
// gives secs -1, not 0. Seconds outside the cursor limits are refused before formatting.
Result<std::string> github_poll_first_endpoint(const GithubWatch& watch, int64_t cursor_at) {
  const int64_t since = saturating_sub(cursor_at, 1000);
  const int64_t secs = since / 1000 - (since % 1000 < 0 ? 1 : 0);
  if (secs < kEarliestCursorSecs || secs > kLatestCursorSecs) return AppError("GitHub cursor is invalid");
  const std::string since_text = rfc3339_utc_from_ms(since, SubSecond::Omit);
  std::string labels;
  for (const std::string& label : watch.labels) {
    if (!labels.empty()) labels += ',';
    labels += label;
  }
  // Ascending by update time, so each page continues where the last left off; labels go in one
  // comma-separated parameter only when the watch names any.
  std::vector<std::pair<std::string_view, std::string_view>> query = {
      {"state", "all"}, {"sort", "updated"}, {"direction", "asc"}, {"per_page", "100"}, {"since", since_text}};
  if (!watch.labels.empty()) query.emplace_back("labels", labels);
  const std::string address = fmt::format("https://{}/repos/{}/issues?{}", kGithubApiHost, watch.repository,
                                          form_urlencode(query));
  // Parsed back so only path and query are returned; gh api gets the host from --hostname.
  QH_TRY_ASSIGN(url, parse_url(address));
  return url.path + "?" + url.query.value_or("");
}

Result<std::optional<std::string>> github_next_page_endpoint(std::string_view link, const GithubWatch& watch,
                                                             std::optional<std::string>& repository_id) {
  std::optional<std::string_view> address;
  size_t start = 0;
  // The header is split at commas into links and each link at semicolons; piece 0 is the address,
  // and the first link with a rel="next" parameter wins. An empty header yields one empty piece
  // and no next page.
  while (!address && start <= link.size()) {
    const size_t comma = std::min(link.find(',', start), link.size());
    const std::string_view part = trim(link.substr(start, comma - start));
    start = comma + 1;
    std::vector<std::string_view> pieces;
    for (size_t p = 0; p <= part.size();) {
      const size_t semi = std::min(part.find(';', p), part.size());
      pieces.push_back(trim(part.substr(p, semi - p)));
      p = semi + 1;
    }
    for (size_t i = 1; i < pieces.size(); ++i) {
      if (pieces[i] == "rel=\"next\"") {
        address = pieces[0];
        break;
      }
    }
  }
  if (!address) return std::optional<std::string>();
  std::string_view text = *address;
  while (text.starts_with('<')) text.remove_prefix(1);
  while (text.ends_with('>')) text.remove_suffix(1);
  text = trim(text);
  auto parsed = parse_url(text);
  if (!parsed.ok()) return std::move(parsed).error().context("GitHub pagination link is invalid");
  const Url& url = *parsed;
  const AppError outside("GitHub pagination moved outside the reviewed repository");
  // The next link must use https on the API host with no port, credentials or fragment.
  const bool origin_ok = url.scheme == "https" && url.host && url.host->kind == UrlHostKind::Domain &&
                         url.host->text == kGithubApiHost && !url.port && url.username.empty() && !url.password &&
                         !url.fragment;
  if (!origin_ok) return outside;
  const std::string path = ascii_lower(url.path);
  // Compared case-insensitively with the watched path; otherwise only the numeric form is
  // accepted, and the first number seen is kept in repository_id so later pages must name the same
  // one.
  if (path != "/repos/" + ascii_lower(watch.repository) + "/issues") {
    // GitHub's own next links name the repository by its number.
    const auto id = repository_number(path);
    if (!id) return outside;
    if (repository_id && *repository_id != *id) return outside;
    repository_id = std::string(*id);
  }
  return std::optional<std::string>(url.path + "?" + url.query.value_or(""));
}

// --include returns the status line and headers with the jq output; If-None-Match is added only
// when a validator is given.
std::vector<std::string> github_poll_page_args(const std::string& endpoint, const std::optional<std::string>& etag) {
  std::vector<std::string> args = {"api",
                                   endpoint,
                                   "--hostname",
                                   std::string(kGithubHost),
                                   "--method",
                                   "GET",
                                   "--include",
                                   "--header",
                                   "Accept: application/vnd.github+json",
                                   "--header",
                                   "X-GitHub-Api-Version: 2026-03-10",
                                   "--jq",
                                   std::string(kGithubItemsJq)};
  if (etag) {
    args.push_back("--header");
    args.push_back("If-None-Match: " + *etag);
  }
  return args;
}

Result<GithubFetchResult> github_poll_fetch_issues(const fs::path& gh, const fs::path& project,
                                                   const GithubWatch& watch, const PollState& state,
                                                   const std::atomic<bool>& cancel, std::chrono::milliseconds budget) {
  QH_TRY_STATUS(github_watch_validate(watch));
  QH_TRY_ASSIGN(first_endpoint, github_poll_first_endpoint(watch, state.cursor_at));

  GithubFetchResult result;
  result.cursor = state.cursor_at;
  GithubRateHints hints;
  std::optional<std::string> repository_id;
  std::string endpoint = first_endpoint;
  // The budget covers all pages together; each gh run gets what is left of it.
  const auto started = Clock::now();
  for (size_t page = 0;; ++page) {
    if (cancelled(cancel)) return AppError("GitHub check was cancelled");
    const auto elapsed = Clock::now() - started;
    if (elapsed > budget) {
      return AppError(fmt::format("GitHub check exceeded {} seconds",
                                  std::chrono::duration_cast<std::chrono::seconds>(budget).count()));
    }
    std::optional<std::string> validator;
    // A stored validator counts only for the first page and only when saved for this same
    // endpoint; a malformed one fails the check rather than being dropped.
    if (page == 0 && state.etag && state.etag_endpoint && *state.etag_endpoint == first_endpoint) {
      if (!valid_validator(*state.etag)) return AppError("GitHub cache validator is invalid");
      validator = state.etag;
    }
    QH_TRY_ASSIGN(run, run_page(gh, project, github_poll_page_args(endpoint, validator), budget - elapsed, cancel));
    auto read = github_read_response(run.out);
    if (!read.ok()) return std::move(read).error().context(std::string(kUnreachable));
    const GithubResponse& response = *read;
    const int64_t now = clock_now_ms();
    github_note_rate_headers(response, now, hints);
    // Hints carry over from page to page, and the result always takes the latest.
    result.min_interval_ms = hints.min_interval_ms;
    result.rate_limited_until = hints.rate_limited_until;

    // A 304 on the first page means nothing changed: no events, the cursor unchanged and the old
    // validator kept.
    if (page == 0 && response.status == 304) {
      result.etag = state.etag;
      result.etag_endpoint = state.etag_endpoint;
      return result;
    }
    if (response.status != 200 || run.exit_code() != 0) {
      return poll_error(github_status_error(response, now));
    }
    // The running cursor is passed in, so a page's cursor is never below the pages before it.
    QH_TRY_ASSIGN(items, github_page_events(response.body, watch, state.activated_at, result.cursor));
    std::move(items.events.begin(), items.events.end(), std::back_inserter(result.events));
    result.cursor = std::max(result.cursor, items.cursor);

    QH_TRY_ASSIGN(next, github_next_page_endpoint(response.header("link").value_or(""), watch, repository_id));
    if (!next) {
      // A validator is saved only when the first page was the last; a check that paginated leaves
      // result.etag empty, so the next one sends none.
      if (page == 0) {
        const auto etag = response.header("etag");
        if (etag && valid_validator(*etag)) result.etag = std::string(*etag);
        result.etag_endpoint = first_endpoint;
      }
      return result;
    }
    const int64_t after = clock_now_ms();
    // If the hints show the rate limit still in force, the check stops and the events of earlier
    // pages are dropped with the error.
    if (after < hints.rate_limited_until) {
      PollError e;
      e.message = "GitHub's primary rate limit was reached during pagination. The watch cursor was kept.";
      e.retry_after_ms = saturating_sub(hints.rate_limited_until, after);
      e.rate_limited = true;
      return poll_error(std::move(e));
    }
    // Past kGithubPollMaxPages pages the check fails rather than store part of the window.
    if (page + 1 >= kGithubPollMaxPages) {
      return AppError("GitHub has more than 1,000 changed items in this watch window. Narrow the labels or reset "
                      "the watch; its cursor was not advanced");
    }
    endpoint = std::move(*next);
  }
}

}  // namespace qh
