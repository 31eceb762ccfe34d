/*
 * Reads a GitHub issue through gh into a snapshot and checks it, finds who last applied the run's
 * label, asks GitHub for that person's permission, and decides admission. Every JSON member is
 * read through one tolerant helper that yields nothing for a missing key or a value of the wrong
 * type, so GitHub's answers fail only where a field is required. The fetch, the label search and
 * the permission query each run gh. admit_issue checks the candidate locally first and asks GitHub
 * for the permission last.
 */
#include "maint_cli/run/issue_admission.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

#include "automations/automation_validation.h"
#include "core/clock.h"
#include "core/text.h"
#include "json/strict_reader.h"
#include "logging/log_macros.h"
#include "maintenance/process/gh_git_runners.h"

namespace qh {

namespace {

// The length test is a quick early exit; then both names are lowered and compared, so "Bug"
// matches "bug".
bool admission_label_matches(std::string_view name, std::string_view label) {
  return name.size() == label.size() && ascii_lower(name) == ascii_lower(label);
}

// The text at `key` of an object, or nothing.
std::optional<std::string> admission_text_member(const nlohmann::json& object, std::string_view key) {
  // A label, actor or event that is not an object yields nothing here instead of an error.
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  // A member of another type, such as a null body, counts as absent, and the snapshot then takes
  // its default.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The login of the latest counting "labeled" event of one list, searched
// from its end; nothing when none counts.
std::optional<std::string> admission_latest_labeler(const std::vector<nlohmann::json>& events,
                                                    std::string_view label) {
  // Reverse iteration makes the first match the newest, since the list is stored oldest first.
  // Events of other kinds, of other labels or without an actor login are passed over, so an
  // earlier labeling is returned when the latest one lacks an actor.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const nlohmann::json& event = *it;
    // An event without a text "event" member compares unequal and is skipped.
    if (admission_text_member(event, "event") != std::optional<std::string>("labeled")) continue;
    auto label_it = event.find("label");
    if (label_it == event.end()) continue;
    auto name = admission_text_member(*label_it, "name");
    if (!name || !admission_label_matches(*name, label)) continue;
    auto actor_it = event.find("actor");
    if (actor_it == event.end()) continue;
    if (auto login = admission_text_member(*actor_it, "login")) return login;
  }
  return std::nullopt;
}

}  // namespace

// The text is moved out of the optional rather than copied.
Result<std::string> github_issue_string_field(const nlohmann::json& issue, std::string_view key) {
  if (auto text = admission_text_member(issue, key)) return *std::move(text);
  return AppError(fmt::format("GitHub issue is missing {}", key));
}

Result<GithubIssueSnapshot> github_issue_snapshot(const nlohmann::json& issue, uint64_t number,
                                                  std::string_view label) {
  // The pull-request test comes before the required fields, so a pull request fails with its own
  // message; a `pull_request` member that is null does not count.
  if (issue.is_object()) {
    auto pr = issue.find("pull_request");
    if (pr != issue.end() && !pr->is_null()) return AppError(fmt::format("#{} is a pull request, not an issue", number));
  }
  QH_TRY_ASSIGN(updated_at, github_issue_string_field(issue, "updated_at"));
  QH_TRY_ASSIGN(title, github_issue_string_field(issue, "title"));
  const auto instant = parse_rfc3339(updated_at);
  // Control characters in the date are escaped so that the error message carries only printable
  // text.
  if (!instant) return AppError(fmt::format("invalid RFC 3339 date and time: {}", escape_control_chars(updated_at)));

  GithubIssueSnapshot snapshot;
  snapshot.number = number;
  snapshot.title = std::move(title);
  snapshot.body = admission_text_member(issue, "body").value_or("");
  snapshot.updated_at_ms = unix_instant_ms(*instant);
  snapshot.author_association = admission_text_member(issue, "author_association").value_or("NONE");
  // Only the exact text "open" counts; a missing state leaves `open` false, and the issue then
  // fails as closed below.
  snapshot.open = admission_text_member(issue, "state") == std::optional<std::string>("open");
  // Label entries without a text name are dropped; a missing or non-array `labels` leaves the list
  // empty, and the issue then fails the label check.
  if (auto labels = issue.find("labels"); labels != issue.end() && labels->is_array()) {
    for (const nlohmann::json& item : *labels) {
      if (auto name = admission_text_member(item, "name")) snapshot.labels.push_back(*std::move(name));
    }
  }
  // Closed is tested before the label, so a closed issue reports "closed" even when it also lacks
  // the label.
  if (!snapshot.open) return AppError(fmt::format("issue #{} is closed", number));
  bool carries = false;
  // For labels ["Bug", "maint"] and the run's label "MAINT", `carries` becomes true at the second
  // name.
  for (const std::string& name : snapshot.labels) carries = carries || admission_label_matches(name, label);
  if (!carries) return AppError(fmt::format("issue #{} does not carry the {} label", number, label));
  return snapshot;
}

Result<GithubIssueSnapshot> github_issue_fetch(const std::string& repo, uint64_t number, std::string_view label) {
  // Errors from the gh call propagate unchanged; the answer is then read and checked as a
  // snapshot.
  QH_TRY_ASSIGN(issue, gh_json({"api", fmt::format("repos/{}/issues/{}", repo, number)}));
  return github_issue_snapshot(issue, number, label);
}

Result<std::string> label_actor_find(const std::string& repo, uint64_t number, std::string_view label) {
  // GitHub lists events oldest first, at most 100 a page: the latest labeling
  // lies on the last page, so every page is read before the search.
  constexpr size_t kPageSize = 100;
  std::vector<nlohmann::json> events;
  // Pages count from 1. With 50 pages at most, up to 5,000 events are read; an issue with exactly
  // 100 events reads a second, empty page to find the end.
  for (uint64_t page = 1;; ++page) {
    // The limit is tested before the fetch, so a 51st request is never made: when the 50th page is
    // full, the search fails even if no more events exist.
    if (page > kIssueEventPagesMax) {
      return AppError(fmt::format("issue #{} has too many events to find who applied the label", number));
    }
    QH_TRY_ASSIGN(answer, gh_json({"api", fmt::format("repos/{}/issues/{}/events?per_page={}&page={}", repo, number,
                                                      kPageSize, page)}));
    if (!answer.is_array()) return AppError("issue events were not an array");
    const size_t count = answer.size();
    for (nlohmann::json& event : answer) events.push_back(std::move(event));
    // A page shorter than 100, an empty one included, is the last.
    if (count < kPageSize) break;
  }
  if (auto login = admission_latest_labeler(events, label)) return *std::move(login);
  // The same message is returned when no "labeled" event of this label is found at all.
  return AppError("the label event has no actor");
}

CollaboratorPermission github_collaborator_permission(const std::string& repo, const std::string& login) {
  auto run = run_gh_checked({"api", fmt::format("repos/{}/collaborators/{}/permission", repo, login)}, StopToken{});
  // Failures are logged at debug level and become enum values, so this function never returns an
  // error and the caller decides what each means.
  if (!run.ok()) {
    QH_LOG_DEBUG("permission of {} on {} not known: {}", login, repo, run.error().to_string());
    return CollaboratorPermission::QueryFailed;
  }
  auto answer = json_parse_strict(run->out);
  // gh did answer here, so text that is not JSON is Unknown rather than QueryFailed.
  if (!answer.ok()) {
    QH_LOG_DEBUG("permission answer for {} on {} is not JSON: {}", login, repo, answer.error().to_string());
    return CollaboratorPermission::Unknown;
  }
  const auto permission = admission_text_member(*answer, "permission");
  if (!permission) return CollaboratorPermission::Missing;
  // The comparisons are exact and case-sensitive: "Admin" would be Unknown.
  if (*permission == "admin" || *permission == "write") return CollaboratorPermission::Write;
  if (*permission == "read" || *permission == "none") return CollaboratorPermission::ReadOnly;
  return CollaboratorPermission::Unknown;
}

std::optional<std::string> printable_text_or_none(const std::optional<std::string>& text) {
  // Trimming changes the size only when white space surrounds the text: " bob" has size 4 and 3
  // trimmed, so it is refused.
  if (!text || text->empty() || trim(*text).size() != text->size() || has_control_code(*text)) return std::nullopt;
  return text;
}

// Checks run in order and the first failure decides: actor, label, repository and issue text, and
// only then the permission query to GitHub.
AdmissionDecision admit_issue(const AdmittedMaintenanceJob& candidate, const CurrentIssue& current) {
  if (!printable_text_or_none(candidate.actor)) return {DenyReason::MissingActor};
  if (candidate.label.empty() || trim(candidate.label).size() != candidate.label.size() ||
      has_control_code(candidate.label)) {
    return {DenyReason::MissingLabel};
  }
  // A zero issue number or a title or body differing in any byte is reported as a changed issue.
  if (!is_valid_github_repository_slug(candidate.repository) || candidate.repository != current.repository ||
      candidate.number == 0 ||
      candidate.title != current.title || candidate.body != current.body) {
    return {DenyReason::IssueChanged};
  }
  // Only Write admits, and the decision then holds the candidate itself.
  switch (github_collaborator_permission(candidate.repository, candidate.actor)) {
    case CollaboratorPermission::Write:
      return {candidate};
    case CollaboratorPermission::ReadOnly:
      return {DenyReason::PermissionDenied};
    case CollaboratorPermission::Missing:
      return {DenyReason::PermissionMissing};
    case CollaboratorPermission::Unknown:
      return {DenyReason::PermissionUncertain};
    case CollaboratorPermission::QueryFailed:
      break;
  }
  // Reached for QueryFailed and for any value the switch does not list.
  return {DenyReason::PermissionError};
}

}  // namespace qh
