// Admission of a labelled issue against the stand-in gh: the issue checks,
// the search for who applied the label over every page of events, the
// permission table, and the decision's refusals.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "automations/automation_validation.h"
#include "maint_cli/run/issue_admission.h"
#include "maintenance/job_debug.h"
#include "support/gh_standin.h"
#include "support/gh_standin_fixture.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

using AdmissionGhTest = GhStandinTest;

// Builds a labeled event for the named label. actor may be null, or an object without login, to
// test how such events are passed over.
nlohmann::json labeled(const std::string& label, const nlohmann::json& actor) {
  return {{"event", "labeled"}, {"label", {{"name", label}}}, {"actor", actor}};
}

// A commented event that matches no label search, used to pad pages.
nlohmann::json other_event() { return {{"event", "commented"}, {"actor", {{"login", "noise"}}}}; }

// gh arguments for one page of issue 7's events at 100 per page. A page shorter than 100 ends the
// search.
std::string events_call(int page) {
  return "api repos/octo/app/issues/7/events?per_page=100&page=" + std::to_string(page);
}

// An open issue 7 that passes every check. labels mixes objects with a bare number, and
// Maintenance is capitalised, so the snapshot must skip non-objects and match label names
// regardless of case.
nlohmann::json issue_json() {
  return {{"number", 7},
          {"title", "Crash on empty input"},
          {"body", "Steps: run it"},
          {"updated_at", "2026-01-02T03:04:05.678Z"},
          {"state", "open"},
          {"labels", nlohmann::json::array({{{"name", "bug"}}, 5, {{"name", "Maintenance"}}})}};
}

// author_association is absent and reads as NONE, and updated_at is parsed to milliseconds since
// the epoch.
TEST(IssueSnapshotTest, ReadsTheFieldsAndDefaults) {
  auto s = github_issue_snapshot(issue_json(), 7, "maintenance");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(s->title, "Crash on empty input");
  EXPECT_EQ(s->body, "Steps: run it");
  EXPECT_EQ(s->updated_at_ms, 1767323045678);
  EXPECT_EQ(s->author_association, "NONE");
  EXPECT_TRUE(s->open);
  EXPECT_EQ(s->labels, (std::vector<std::string>{"bug", "Maintenance"}));

  // A null pull_request does not make the issue a pull request, and a missing body reads as empty.
  nlohmann::json pr_null = issue_json();
  pr_null["pull_request"] = nullptr;
  pr_null.erase("body");
  auto s2 = github_issue_snapshot(pr_null, 7, "maintenance");
  ASSERT_TRUE(s2.ok()) << s2.error().to_string();
  EXPECT_EQ(s2->body, "");
}

// Each case breaks one field of a valid issue, and the error names the first check that fails.
// state must be exactly open. Label names match regardless of case, but blanks are not trimmed.
TEST(IssueSnapshotTest, RefusalsInOrder) {
  struct Case {
    const char* name;
    void (*change)(nlohmann::json& issue);
    std::string label;
    std::string error;
  };
  const Case cases[] = {
      {"pull request", [](nlohmann::json& i) { i["pull_request"] = {{"url", "x"}}; }, "maintenance",
       "#7 is a pull request, not an issue"},
      {"no updated_at", [](nlohmann::json& i) { i.erase("updated_at"); }, "maintenance",
       "GitHub issue is missing updated_at"},
      {"title not text", [](nlohmann::json& i) { i["title"] = 3; }, "maintenance", "GitHub issue is missing title"},
      {"bad date", [](nlohmann::json& i) { i["updated_at"] = "yesterday"; }, "maintenance",
       "invalid RFC 3339 date and time: yesterday"},
      {"closed", [](nlohmann::json& i) { i["state"] = "closed"; }, "maintenance", "issue #7 is closed"},
      {"state in capitals", [](nlohmann::json& i) { i["state"] = "OPEN"; }, "maintenance", "issue #7 is closed"},
      {"label missing", [](nlohmann::json&) {}, "ready", "issue #7 does not carry the ready label"},
      {"label with a trailing blank", [](nlohmann::json&) {}, "maintenance ",
       "issue #7 does not carry the maintenance  label"},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps one case's change out of the next.
    nlohmann::json issue = issue_json();
    c.change(issue);
    auto s = github_issue_snapshot(issue, 7, c.label);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().to_string(), c.error) << c.name;
  }
}

TEST_F(AdmissionGhTest, FetchAsksForTheIssue) {
  // The issue is fetched with gh api repos/<repo>/issues/<number>. On failure the error carries
  // gh's error output without its newline.
  gh_.answer(gh_call("api repos/octo/app/issues/7").stdout_text(issue_json().dump()));
  gh_.answer(gh_call("api repos/octo/app/issues/8").stderr_text("HTTP 404: Not Found\n").exit(1));
  ASSERT_TRUE(github_issue_fetch("octo/app", 7, "maintenance").ok());
  EXPECT_EQ(github_issue_fetch("octo/app", 8, "maintenance").error().to_string(),
            "gh api repos/octo/app/issues/8 failed: HTTP 404: Not Found");
}

TEST_F(AdmissionGhTest, LatestLabelingOnTheLastPageDecides) {
  // 100 events on the first page (an old labeling among them), the latest
  // labeling by someone else on the second.
  nlohmann::json first = nlohmann::json::array();
  first.push_back(labeled("maintenance", {{"login", "old-writer"}}));
  while (first.size() < 100) first.push_back(other_event());
  // The latest labeling, in capitals by reader, wins even though an unlabeled event came just
  // before it.
  nlohmann::json second = nlohmann::json::array(
      {{{"event", "unlabeled"}, {"label", {{"name", "maintenance"}}}, {"actor", {{"login", "x"}}}},
       labeled("MAINTENANCE", {{"login", "reader"}}), other_event()});
  gh_.answer(gh_call(events_call(1)).stdout_text(first.dump()));
  gh_.answer(gh_call(events_call(2)).stdout_text(second.dump()));
  auto login = label_actor_find("octo/app", 7, "maintenance");
  ASSERT_TRUE(login.ok()) << login.error().to_string();
  EXPECT_EQ(*login, "reader");
  // Two calls: the full first page leads to a request for the second, and the short second page
  // ends the search.
  EXPECT_EQ(gh_.calls().size(), 2u);
}

TEST_F(AdmissionGhTest, EventSearchOutcomes) {
  struct Case {
    const char* name;
    nlohmann::json page;
    std::string want;  // the login, or the error
  };
  // A labeling whose actor is null is passed over for the earlier one by older. When no event
  // matches the label exactly, even one with a trailing blank, the error is the same one an empty
  // page gives. An object where an array belongs has its own message.
  const Case cases[] = {
      {"actor without login is passed over",
       nlohmann::json::array({labeled("maintenance", {{"login", "older"}}), labeled("maintenance", nullptr)}),
       "older"},
      {"other label only", nlohmann::json::array({labeled("bug", {{"login", "a"}})}), "the label event has no actor"},
      {"label of another length", nlohmann::json::array({labeled("maintenance ", {{"login", "a"}})}),
       "the label event has no actor"},
      {"empty", nlohmann::json::array(), "the label event has no actor"},
      {"not an array", nlohmann::json::object(), "issue events were not an array"},
  };
  for (const Case& c : cases) {
    // Each case gets its own HOME and gh, so answers do not carry over between cases.
    TempDir tmp;
    ScopedEnv home("HOME", tmp.path().string());
    GhStandin gh(tmp.path());
    gh.answer(gh_call(events_call(1)).stdout_text(c.page.dump()));
    auto login = label_actor_find("octo/app", 7, "maintenance");
    // Logins and error texts share one column, so each case holds a single expected string.
    EXPECT_EQ(login.ok() ? *login : login.error().to_string(), c.want) << c.name;
  }
}

TEST_F(AdmissionGhTest, TooManyEventPagesFail) {
  nlohmann::json full = nlohmann::json::array();
  while (full.size() < 100) full.push_back(labeled("maintenance", {{"login", "w"}}));
  // One answer with a trailing * serves every page number.
  gh_.answer(gh_call("api repos/octo/app/issues/7/events*").stdout_text(full.dump()));
  auto login = label_actor_find("octo/app", 7, "maintenance");
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error().to_string(), "issue #7 has too many events to find who applied the label");
  // Every page is full, so requests go on until kIssueEventPagesMax calls have been made, and the
  // search then fails even though every event it saw named a labeler.
  EXPECT_EQ(gh_.calls().size(), kIssueEventPagesMax);
}

// admin and write map to Write, and read and none map to ReadOnly. Any other string, a capitalised
// Write, or output that is not JSON maps to Unknown. Valid JSON without a string permission gives
// Missing, and a failing gh gives QueryFailed.
TEST_F(AdmissionGhTest, PermissionTable) {
  struct Case {
    std::string login;
    std::string answer;
    int exit = 0;
    CollaboratorPermission want;
  };
  const Case cases[] = {
      {"admin", R"({"permission":"admin"})", 0, CollaboratorPermission::Write},
      {"writer", R"({"permission":"write"})", 0, CollaboratorPermission::Write},
      {"reader", R"({"permission":"read"})", 0, CollaboratorPermission::ReadOnly},
      {"nobody", R"({"permission":"none"})", 0, CollaboratorPermission::ReadOnly},
      {"maintainer", R"({"permission":"maintain"})", 0, CollaboratorPermission::Unknown},
      {"triager", R"({"permission":"triage"})", 0, CollaboratorPermission::Unknown},
      {"capital", R"({"permission":"Write"})", 0, CollaboratorPermission::Unknown},
      {"garbled", "not json", 0, CollaboratorPermission::Unknown},
      {"numeric", R"({"permission":1})", 0, CollaboratorPermission::Missing},
      {"array", R"([])", 0, CollaboratorPermission::Missing},
      {"failing", "", 1, CollaboratorPermission::QueryFailed},
  };
  for (const Case& c : cases) {
    // All answers are registered before any query, each keyed by its login.
    gh_.answer(gh_call("api repos/octo/app/collaborators/" + c.login + "/permission")
                   .stdout_text(c.answer)
                   .exit(c.exit));
  }
  for (const Case& c : cases) {
    EXPECT_EQ(github_collaborator_permission("octo/app", c.login), c.want) << c.login;
  }
}

// Unset or empty text gives nullopt, and so does text with a leading blank, a tab, a C0 control or
// a C1 character. A space inside the text is kept.
TEST(AdmissionTextTest, PrintableTextAndSlugs) {
  EXPECT_EQ(printable_text_or_none(std::nullopt), std::nullopt);
  EXPECT_EQ(printable_text_or_none(std::string()), std::nullopt);
  EXPECT_EQ(printable_text_or_none(std::string("a b")), std::string("a b"));
  EXPECT_EQ(printable_text_or_none(std::string(" ab")), std::nullopt);
  EXPECT_EQ(printable_text_or_none(std::string("ab\t")), std::nullopt);
  EXPECT_EQ(printable_text_or_none(std::string("a\x01" "b")), std::nullopt);
  EXPECT_EQ(printable_text_or_none(std::string("a\xc2\x85" "b")), std::nullopt);

  // A slug is owner/name with exactly one slash. Neither part may be empty or start with a hyphen,
  // and dots, hyphens and underscores may appear inside. The owner may be 100 characters long but
  // not 101, and spaces and non-ASCII letters are refused.
  const std::pair<std::string, bool> slugs[] = {
      {"octo/app", true},          {"Oct-o.1/my_app.js", true}, {"octo/app/x", false}, {"-octo/app", false},
      {"octo/-app", false},        {"/app", false},             {"octo/", false},      {"octo", false},
      {std::string(100, 'a') + "/b", true},                     {std::string(101, 'a') + "/b", false},
      {"oc to/app", false},        {"octo/äpp", false},
  };
  for (const auto& [slug, valid] : slugs) EXPECT_EQ(is_valid_github_repository_slug(slug), valid) << slug;
}

TEST_F(AdmissionGhTest, DecisionTable) {
  gh_.answer(gh_call("api repos/octo/app/collaborators/writer/permission").stdout_text(R"({"permission":"write"})"));
  gh_.answer(gh_call("api repos/octo/app/collaborators/reader/permission").stdout_text(R"({"permission":"read"})"));
  gh_.answer(gh_call("api repos/octo/app/collaborators/keeper/permission").stdout_text(R"({"permission":"maintain"})"));
  gh_.answer(gh_call("api repos/octo/app/collaborators/ghost/permission").stdout_text(R"({})"));
  // current is the issue as it reads now, and sound is a candidate that matches it, labelled by
  // writer.
  const CurrentIssue current{"octo/app", 7, "Title", "Body"};
  const AdmittedMaintenanceJob sound{"octo/app", 7, "writer", "maintenance", "Title", "Body"};
  struct Case {
    const char* name;
    void (*change)(AdmittedMaintenanceJob& c);
    std::string want;
  };
  // Permission outcomes map to Deny reasons: ReadOnly to PermissionDenied, Unknown to
  // PermissionUncertain, Missing to PermissionMissing, and a failed query to PermissionError.
  // Actors and labels follow the printable text rule. A title or body that differs, issue 0 or an
  // invalid slug gives IssueChanged.
  const Case cases[] = {
      {"writer", [](AdmittedMaintenanceJob&) {}, "Admit"},
      {"reader", [](AdmittedMaintenanceJob& c) { c.actor = "reader"; }, "Deny(PermissionDenied)"},
      {"maintain", [](AdmittedMaintenanceJob& c) { c.actor = "keeper"; }, "Deny(PermissionUncertain)"},
      {"no permission text", [](AdmittedMaintenanceJob& c) { c.actor = "ghost"; }, "Deny(PermissionMissing)"},
      {"gh fails", [](AdmittedMaintenanceJob& c) { c.actor = "stranger"; }, "Deny(PermissionError)"},
      {"actor with control", [](AdmittedMaintenanceJob& c) { c.actor = "wri\x7fter"; }, "Deny(MissingActor)"},
      {"actor with blank", [](AdmittedMaintenanceJob& c) { c.actor = "writer "; }, "Deny(MissingActor)"},
      {"label with blank", [](AdmittedMaintenanceJob& c) { c.label = "maintenance "; }, "Deny(MissingLabel)"},
      {"empty label", [](AdmittedMaintenanceJob& c) { c.label = ""; }, "Deny(MissingLabel)"},
      {"title changed", [](AdmittedMaintenanceJob& c) { c.title = "Other"; }, "Deny(IssueChanged)"},
      {"body changed", [](AdmittedMaintenanceJob& c) { c.body = "Body "; }, "Deny(IssueChanged)"},
      {"issue 0", [](AdmittedMaintenanceJob& c) { c.number = 0; }, "Deny(IssueChanged)"},
      {"bad slug", [](AdmittedMaintenanceJob& c) { c.repository = "octo/app/x"; }, "Deny(IssueChanged)"},
  };
  for (const Case& c : cases) {
    AdmittedMaintenanceJob candidate = sound;
    c.change(candidate);
    const AdmissionDecision d = admit_issue(candidate, current);
    const std::string text = debug_admission_decision(d);
    // Only the start of the debug text is compared, so details after the reason are not pinned.
    EXPECT_EQ(text.substr(0, c.want.size()), c.want) << c.name << ": " << text;
    // An admitted decision holds the job itself, with the actor it was given.
    if (c.want == "Admit") {
      ASSERT_TRUE(std::holds_alternative<AdmittedMaintenanceJob>(d.value));
      EXPECT_EQ(std::get<AdmittedMaintenanceJob>(d.value).actor, "writer");
    }
  }
}

}  // namespace
}  // namespace qh::test
