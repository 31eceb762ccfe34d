#pragma once
// Admission of a labelled GitHub issue: the issue read into a snapshot and
// checked (an open issue, not a pull request, carrying the run's label),
// who applied the label, that person's permission on the repository, and
// the decision whether the job may work on the issue.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "maintenance/job_records.h"

namespace qh {

// An issue as `gh api repos/{repo}/issues/{number}` gives it. Title and body
// are kept whole; their limits apply when the job's contract is admitted.
struct GithubIssueSnapshot {
  uint64_t number = 0;
  std::string title;
  std::string body;  // empty when missing or not a string
  int64_t updated_at_ms = 0;
  std::string author_association;  // "NONE" when missing or not a string
  bool open = false;
  std::vector<std::string> labels;  // names, in GitHub's order
};

// The text `key` of an issue object, else "GitHub issue is missing {key}".
Result<std::string> github_issue_string_field(const nlohmann::json& issue, std::string_view key);

// The snapshot of issue `number` read from its JSON, then checked against
// the run's label. Errors: "#{n} is a pull request, not an issue"; a missing
// `updated_at` or `title`; the date reader's; "issue #{n} is closed";
// "issue #{n} does not carry the {label} label" (names compared ASCII
// case-insensitively).
Result<GithubIssueSnapshot> github_issue_snapshot(const nlohmann::json& issue, uint64_t number,
                                                  std::string_view label);
// The same over `gh api repos/{repo}/issues/{number}`.
Result<GithubIssueSnapshot> github_issue_fetch(const std::string& repo, uint64_t number, std::string_view label);

// At most this many pages of 100 issue events are read.
inline constexpr uint64_t kIssueEventPagesMax = 50;

// The login of whoever applied `label` last: every page of the issue's
// events (100 a page, until a short page), searched from the newest back
// for a "labeled" event of that label (ASCII case-insensitive) with an actor
// login. Errors: the gh runner's; "issue events were not an array"; "issue
// #{n} has too many events to find who applied the label"; "the label event
// has no actor".
Result<std::string> label_actor_find(const std::string& repo, uint64_t number, std::string_view label);

enum class CollaboratorPermission : uint8_t { Write, ReadOnly, Missing, Unknown, QueryFailed };

// `gh api repos/{repo}/collaborators/{login}/permission`: "admin" and
// "write" are Write, "read" and "none" ReadOnly, no text Missing, any other
// text (maintain, triage) or an answer that is not JSON Unknown, and a gh
// that cannot run or fails QueryFailed. Never fails.
CollaboratorPermission github_collaborator_permission(const std::string& repo, const std::string& login);

// The text when present, not empty, without white space at either end and
// without control characters; else nothing.
std::optional<std::string> printable_text_or_none(const std::optional<std::string>& text);

// The issue as GitHub gave it, to compare the candidate with.
struct CurrentIssue {
  std::string repository;
  uint64_t number = 0;
  std::string title;
  std::string body;
};

// Admits the candidate when its actor, label and issue hold up and the
// actor may write to the repository (asked of GitHub last).
AdmissionDecision admit_issue(const AdmittedMaintenanceJob& candidate, const CurrentIssue& current);

}  // namespace qh
