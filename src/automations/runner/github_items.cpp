/*
 * Turns one page of GitHub's issue list into GithubEvents for a watch. github_page_events checks
 * the page's shape and every item's timestamps, raises the cursor over each item, then keeps only
 * items of the watched kind and age, from trusted authors, carrying every wanted label and a URL
 * that is the item's own address on the watched repository. Text is passed through
 * github_clean_text, which replaces NUL bytes and bounds the length. Bad timestamps on any item,
 * or a bad label, number or URL on a kept item, fail the whole page.
 */
#include "automations/runner/github_items.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "automations/runner/github_remote.h"
#include "core/clock.h"
#include "core/text.h"
#include "core/url.h"
#include "json/fast_reader.h"
#include "json/strict_reader.h"

namespace qh {

namespace {

using nlohmann::json;

// Written in place of each NUL byte in GitHub text.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Null for a non-object item as well as a missing member, so callers need only one check.
const json* member(const json& item, const char* name) {
  if (!item.is_object()) return nullptr;
  auto it = item.find(name);
  return it == item.end() ? nullptr : &*it;
}

std::string_view string_or_empty(const json& item, const char* name) {
  const json* v = member(item, name);
  return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

// A missing, non-string or unparsable timestamp fails alike; the parse failure keeps the quoted
// text as its detail.
Result<int64_t> item_time(const json& item, const char* name) {
  const json* v = member(item, name);
  if (!v || !v->is_string()) return AppError("GitHub item has no valid timestamp");
  const std::string& text = v->get_ref<const std::string&>();
  const auto t = parse_rfc3339(text);
  if (!t) {
    return AppError(fmt::format("invalid RFC 3339 date-time {}", debug_quoted(text)))
        .context("GitHub item has no valid timestamp");
  }
  return unix_instant_ms(*t);
}

bool is_pull_request(const json& item) {
  // An explicit boolean flag wins; otherwise a non-null pull_request member marks a pull request,
  // and an item with neither is an issue.
  const json* flag = member(item, "is_pull_request");
  if (flag && flag->is_boolean()) return flag->get<bool>();
  const json* pr = member(item, "pull_request");
  return pr && !pr->is_null();
}

bool trusted_association(const json& item) {
  const std::string_view a = string_or_empty(item, "author_association");
  // Any other association, including a missing one, makes the item untrusted and it is skipped.
  return a == "OWNER" || a == "MEMBER" || a == "COLLABORATOR";
}

Result<std::vector<std::string>> item_labels(const json& item) {
  const json* labels = member(item, "labels");
  if (!labels || !labels->is_array()) return AppError("GitHub item labels are unavailable");
  std::vector<std::string> out;
  out.reserve(labels->size());
  for (const json& label : *labels) {
    // A label may be a bare string or an object with a string name.
    const json* name = label.is_string() ? &label : member(label, "name");
    if (!name || !name->is_string()) return AppError("Invalid GitHub label");
    out.push_back(github_clean_text(name->get_ref<const std::string&>(), kEventNameMaxBytes));
  }
  return out;
}

bool has_every_label(const std::vector<std::string>& wanted, const std::vector<std::string>& labels) {
  for (const std::string& w : wanted) {
    const std::string lower = ascii_lower(w);
    bool found = false;
    // Case-insensitive ASCII match; the size test avoids lowering labels of another length. An
    // empty wanted list matches every item.
    for (const std::string& l : labels) found = found || (l.size() == w.size() && ascii_lower(l) == lower);
    if (!found) return false;
  }
  return true;
}

Result<uint64_t> item_number(const json& item) {
  const json* n = member(item, "number");
  // A missing member, a value json_get cannot read as uint64_t, and zero all give the same error.
  auto number = n ? json_get<uint64_t>(*n) : Result<uint64_t>(AppError("missing"));
  if (!number.ok() || *number == 0) return AppError("GitHub item has no number");
  return *number;
}

// The item's own address on github.com, nothing else.
Status check_item_url(std::string_view text, const GithubWatch& watch, bool pull_request, uint64_t number) {
  auto parsed = parse_url(text);
  if (!parsed.ok()) return std::move(parsed).error().context("GitHub item has no valid URL");
  const Url& url = *parsed;
  // Watching "Owner/Repo", pull request 5 must have the path "/owner/repo/pull/5"; both sides are
  // lowercased before comparing.
  const std::string expected = fmt::format("/{}/{}/{}", ascii_lower(watch.repository),
                                           pull_request ? "pull" : "issues", number);
  // Any other scheme or host, credentials, a port, a query or a fragment all reject the URL.
  const bool own = url.scheme == "https" && url.host && url.host->kind == UrlHostKind::Domain &&
                   url.host->text == kGithubHost && url.username.empty() && !url.password && !url.port &&
                   !url.query && !url.fragment && ascii_lower(url.path) == expected;
  if (!own) return AppError("GitHub item points outside the reviewed repository; check whether it was renamed");
  return ok_status();
}

}  // namespace

std::string github_clean_text(std::string_view text, size_t max_bytes, bool* cut) {
  std::string out;
  if (text.find('\0') == std::string_view::npos) {
    // One byte past the limit is copied so an over-long text keeps more than the limit: with max
    // 4, "abcdef" copies "abcde", kept is 4 and cut is set.
    out.assign(text.substr(0, std::min(text.size(), max_bytes + 1)));
  } else {
    // NUL path: the whole text is copied with replacements, which can grow it, and only then cut.
    out.reserve(text.size());
    for (char c : text) {
      if (c == '\0') {
        out += kReplacement;
      } else {
        out += c;
      }
    }
  }
  // The length utf8_prefix keeps, at most max_bytes, decides both the cut flag and the final size.
  const size_t kept = utf8_prefix(out, max_bytes).size();
  if (cut) *cut = kept < out.size();
  out.resize(kept);
  return out;
}

Result<GithubPage> github_page_events(std::string_view body, const GithubWatch& watch, int64_t activated_at,
                                      int64_t cursor) {
  auto parsed = json_parse_fast(body);
  if (!parsed.ok()) return std::move(parsed).error().context("GitHub returned an invalid item list");
  const json& items = *parsed;
  if (!items.is_array()) return AppError("GitHub returned an unexpected issue list");
  // More than kGithubPageMaxItems items reject the whole page.
  if (items.size() > kGithubPageMaxItems) return AppError("GitHub page exceeded 100 items");

  GithubPage page;
  // The cursor starts at the caller's value and only rises, to the latest updated_at seen.
  page.cursor = cursor;
  const bool want_pull_requests = watch.resource == GithubResource::PullRequest;
  const std::string repository_key = ascii_lower(watch.repository);
  for (const json& item : items) {
    QH_TRY_ASSIGN(updated, item_time(item, "updated_at"));
    QH_TRY_ASSIGN(created, item_time(item, "created_at"));
    // For example, an item created after its last update rejects the page instead of being
    // skipped.
    if (created < kGithubItemEarliestMs || created > updated || updated > kGithubItemLatestMs) {
      return AppError("GitHub item timestamps are outside the supported range");
    }
    // Raised before any filtering, so skipped items move the cursor too.
    page.cursor = std::max(page.cursor, updated);

    const bool pull_request = is_pull_request(item);
    if (pull_request != want_pull_requests || updated < activated_at) continue;
    // Opened watches also drop items created before activation, even when updated since.
    if (watch.activity == GithubActivity::Opened && created < activated_at) continue;
    if (!trusted_association(item)) continue;
    QH_TRY_ASSIGN(labels, item_labels(item));
    if (!has_every_label(watch.labels, labels)) continue;
    QH_TRY_ASSIGN(number, item_number(item));
    const std::string_view url = string_or_empty(item, "html_url");
    QH_TRY_STATUS(check_item_url(url, watch, pull_request, number));

    GithubEvent e;
    // Updated watches key on updated_at so each update is a new event; otherwise the key stays the
    // same for the item's life, e.g. "owner/repo:42:1000".
    const int64_t key_time = watch.activity == GithubActivity::Updated ? updated : created;
    e.key = fmt::format("{}:{}:{}", repository_key, number, key_time);
    e.repository = watch.repository;
    e.resource = watch.resource;
    e.activity = watch.activity;
    e.number = number;
    e.title = github_clean_text(string_or_empty(item, "title"), kEventTitleMaxBytes);
    bool body_cut = false;
    e.body = github_clean_text(string_or_empty(item, "body"), kEventBodyMaxBytes, &body_cut);
    const json* truncated = member(item, "body_truncated");
    // Marked truncated when GitHub's flag says so or when cleaning cut the body here.
    e.body_truncated = (truncated && truncated->is_boolean() && truncated->get<bool>()) || body_cut;
    e.url = std::string(url);
    e.author = github_clean_text(string_or_empty(item, "author"), kEventNameMaxBytes);
    e.labels = std::move(labels);
    e.created_at = created;
    e.updated_at = updated;
    page.events.push_back(std::move(e));
  }
  return page;
}

}  // namespace qh
