/*
 * Holds the built-in template table and three helpers over it: a lookup by id that ignores case,
 * the fixed-width listing line, and plain textual substitution of placeholders in a request.
 */
#include "automations/automation_templates.h"

#include <fmt/format.h>

#include "core/text.h"

namespace qh {

// Intervals and timeouts are in minutes; each request text carries the {project} token that
// fill_placeholders replaces.
const std::array<AutomationTemplate, 5> kAutomationTemplates = {{
    {"nightly-test-fix", "Nightly test fix",
     "Runs the test suite every night and proposes minimal fixes for failures, staged for review.",
     "Run the test suite for {project}. For every failing test, propose a minimal fix. Leave the change staged for "
     "review; do not push.",
     1440, 60},
    {"dependency-bump", "Dependency bump",
     "Checks for outdated dependencies weekly, bumps safe versions, and runs the test suite.",
     "Check {project} for outdated dependencies. Bump patch and minor versions only, run the test suite, and "
     "summarize what changed.",
     10080, 45},
    {"lint-sweep", "Lint sweep", "Runs the linter and formatter across the repo and fixes everything autofixable.",
     "Run the linter and formatter for {project}. Fix everything autofixable. Leave anything else as TODO comments "
     "with file:line references.",
     1440, 30},
    {"pr-review", "PR review",
     "Reviews the most recently updated open pull request for correctness, security, and style.",
     "Review the most recently updated open pull request in {project} for correctness, security, and style. Leave "
     "inline notes; do not approve or merge.",
     60, 20},
    {"changelog-draft", "Changelog draft", "Drafts a changelog entry from commits since the last tag.",
     "Draft a changelog entry for {project} summarizing commits since the last tag, grouped by feat/fix/chore.",
     1440, 15},
}};

const AutomationTemplate* automation_template_find(std::string_view id) {
  for (const auto& t : kAutomationTemplates) {
    // Both sides are lowercased for each comparison, so "Lint-Sweep" finds lint-sweep; no match
    // returns nullptr.
    if (ascii_lower(t.id) == ascii_lower(id)) return &t;
  }
  return nullptr;
}

std::string automation_template_line(const AutomationTemplate& t) {
  // Ids are padded to 18 columns and titles to 20 so listing lines align; longer values are not
  // cut and push the rest of the line right.
  return fmt::format("{:<18} {:<20} every {}m, timeout {}m \u2014 {}\n", t.id, t.title, t.interval_minutes,
                     t.timeout_minutes, t.description);
}

std::string fill_placeholders(std::string_view request, const std::vector<Placeholder>& placeholders) {
  std::string text(request);
  // Each pair rescans the whole text: with project="{name}" followed by name="app", "{project}"
  // ends up as "app".
  for (const auto& p : placeholders) text = replace_all(text, "{" + p.key + "}", p.value);
  return text;
}

}  // namespace qh
