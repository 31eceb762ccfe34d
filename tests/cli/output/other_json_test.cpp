/*
 * Checks the JSON printers for backup manifests, cleanup plans, remote hosts, provider checks and
 * automation runs: their exact text, their member order, and how they report text that is not
 * valid UTF-8. Two output routes appear. Functions that return nlohmann::json values are printed
 * by compact with keys in sorted order. Functions that write into a JsonWriter keep members in the
 * order written, and finish yields either the text or an error.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/output/automation_json.h"
#include "cli/output/backup_json.h"
#include "cli/output/cleanup_json.h"
#include "cli/output/provider_json.h"
#include "cli/output/remote_json.h"

namespace qh {
namespace {

// Prints in compact style and takes value() unchecked, so any test that uses it assumes the print
// succeeds.
std::string compact(const nlohmann::json& v) { return json_to_string(v, JsonStyle::Compact).value(); }

// The manifest is an nlohmann::json value, so members print in key order whatever order the struct
// declares them in. include_evidence prints as false without being set here, so that value comes
// from the manifest's default.
TEST(BackupJson, ManifestMembersPrintSorted) {
  Manifest m;
  m.format = "qh-backup-1";
  m.quillhart_version = "0.8.0";
  m.created_at = "2026-01-01T00:00:00Z";
  m.schema_versions["jobs"]["user_version"] = 3;
  m.files = {{"config.toml", 12, "ab"}};
  m.digest = "ff";
  EXPECT_EQ(compact(backup_manifest_to_json(m)),
            R"({"created_at":"2026-01-01T00:00:00Z","digest":"ff",)"
            R"("files":[{"bytes":12,"path":"config.toml","sha256":"ab"}],"format":"qh-backup-1",)"
            R"("include_evidence":false,"quillhart_version":"0.8.0","schema_versions":{"jobs":{"user_version":3}}})");
}

// An empty section prints zero bytes and an empty item list. A path with a byte that is not valid
// UTF-8 makes the put fail, and the final check shows that the failed put leaves no partial member
// in plan.
TEST(CleanupJson, SectionsAndThePathError) {
  auto empty = cleanup_section_to_json(CleanupSection{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(compact(empty.value()), R"({"bytes":0,"items":[]})");

  nlohmann::json plan = nlohmann::json::object();
  CleanupSection s{{{"/w/a", 10, "finished"}}, 10};
  ASSERT_TRUE(json_object_put_cleanup_section(plan, "workspaces", s).ok());
  // An empty item list is written as an empty array under its key. The compact output below sorts
  // keys rather than keeping insertion order.
  ASSERT_TRUE(cleanup_item_to_json(plan, "skipped", {}).ok());
  EXPECT_EQ(compact(plan),
            R"({"skipped":[],"workspaces":{"bytes":10,"items":[{"bytes":10,"path":"/w/a","reason":"finished"}]}})");

  CleanupSection bad{{{std::string("/w/\xff"), 1, "x"}}, 1};
  auto r = json_object_put_cleanup_section(plan, "orphans", bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(plan.contains("orphans"));
}

// JsonWriter keeps members in the order they are written, so the pretty text follows the declared
// order, with camelCase keys and a two-space indent.
TEST(RemoteJson, DeclaredOrderPrettyAndPathError) {
  JsonWriter w(JsonStyle::Pretty);
  remote_host_to_json(RemoteHost{"r1", "mini", "dev@mini", "quillhart", "/src/app"}, w);
  EXPECT_EQ(std::move(w).finish().value(), R"({
  "id": "r1",
  "label": "mini",
  "sshHost": "dev@mini",
  "binary": "quillhart",
  "workspace": "/src/app"
})");
  // The bad byte in the workspace path shows up only when finish is called, not when the host is
  // written.
  JsonWriter bad(JsonStyle::Pretty);
  remote_host_to_json(RemoteHost{"r1", "", "h", "b", std::string("/\xfe")}, bad);
  auto r = std::move(bad).finish();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "path contains invalid UTF-8 characters");
}

// A probe given as nullopt is written as null rather than left out, and the maturity enum is
// written as its lower-case name.
TEST(ProviderJson, SkippedProbesAreNullAndMaturityIsNamed) {
  JsonWriter w;
  w.begin_object();
  provider_check_result_to_json(w, "automation_probe", std::nullopt);
  provider_check_result_to_json(w, "engine_probe", ProviderCheckResult{true, "ok"});
  provider_maturity_name(w, "engine", ProviderMaturity::Experimental);
  w.end_object();
  EXPECT_EQ(std::move(w).finish().value(),
            R"({"automation_probe":null,"engine_probe":{"ok":true,"message":"ok"},"engine":"experimental"})");
}

// Builds a run that is only queued: a command execution with an interval, and everything else left
// at defaults. The listing tests can then see which fields print as null and which as zero, false
// or empty.
AutomationRun sample_run() {
  AutomationRun run;
  run.id = "run-1";
  run.automation.id = "auto-1";
  run.automation.workspace = "/w";
  run.automation.version = 2;
  run.automation.config.name = "nightly";
  run.automation.config.execution = CommandExecution{"make", {"test"}};
  run.automation.config.interval_minutes = 60;
  run.trigger = "schedule";
  run.status = "queued";
  return run;
}

// The expected text pins every member and its order. Unset plain fields print as 0, false, "" or
// [], and unset optional ones such as startedAt, exitCode, revision and triggerEvent print as
// null. Any new field in the printer breaks this string.
TEST(AutomationJson, RunThatNeverStartedWritesNulls) {
  JsonWriter w;
  automation_listing_to_json(sample_run(), w);
  EXPECT_EQ(std::move(w).finish().value(),
            R"({"id":"run-1","automation":{"id":"auto-1","workspace":"/w","version":2,"config":{"name":"nightly",)"
            R"("execution":{"kind":"command","program":"make","args":["test"]},"request":"","intervalMinutes":60,)"
            R"("firstRunAt":0,"timeoutMinutes":0,"enabled":false,"trigger":{"kind":"interval"},)"
            R"("fork":{"policy":"in_place","cleanup":"always_keep"},"postTo":[]},"nextRunAt":0,"deleted":false},)"
            R"("revision":null,"trigger":"schedule","scheduledAt":0,"missedCount":0,"status":"queued",)"
            R"("startedAt":null,"finishedAt":null,"exitCode":null,"error":null,"stdout":"","stderr":"",)"
            R"("worktree":null,"branch":null,"baseHead":null,"changes":"","changesTruncated":false,"read":false,)"
            R"("cancelRequested":false,"triggerEvent":null})");
}

// Switches the run to the other alternatives: agent execution, a GitHub trigger, a non-default
// fork policy, a revision and a trigger event. The output is parsed back so that members can be
// checked by path.
TEST(AutomationJson, AgentExecutionGithubTriggerRevisionAndEvent) {
  AutomationRun run = sample_run();
  run.automation.config.execution = AgentExecution{"rev-9"};
  GithubWatch watch{"origin", "acme/w", GithubResource::PullRequest, GithubActivity::Updated, {"bug"}};
  run.automation.config.trigger = GithubTrigger{watch};
  run.automation.config.fork = {ForkPolicy::NewBranch, ForkCleanup::KeepOnFailure};
  TaskRevision rev;
  rev.task_id = "t";
  rev.revision_id = "rev-9";
  rev.config.agent = AgentKind::OpenCode;
  rev.config.skills = {{"s", "lint", "/s"}};
  run.revision = rev;
  GithubEvent ev;
  ev.key = "k";
  ev.number = 12;
  run.trigger_event = ev;
  JsonWriter w;
  automation_listing_to_json(run, w);
  auto doc = nlohmann::json::parse(std::move(w).finish().value());
  const auto& cfg = doc["automation"]["config"];
  EXPECT_EQ(compact(cfg["execution"]), R"({"kind":"agent","revisionId":"rev-9"})");
  // The reparsed value prints its keys sorted, so this string says nothing about the order the
  // printer wrote the watch members in.
  EXPECT_EQ(compact(cfg["trigger"]),
            R"({"kind":"github","watch":{"activity":"updated","labels":["bug"],"remote":"origin",)"
            R"("repository":"acme/w","resource":"pullRequest"}})");
  EXPECT_EQ(cfg["fork"]["policy"], "new_branch");
  EXPECT_EQ(cfg["fork"]["cleanup"], "keep_on_failure");
  EXPECT_EQ(doc["revision"]["config"]["agent"], "opencode");
  EXPECT_EQ(doc["revision"]["config"]["skills"][0]["name"], "lint");
  EXPECT_EQ(doc["triggerEvent"]["number"], 12);
  // The event's resource prints as "issue" without being set here, so that value is the default of
  // GithubEvent.
  EXPECT_EQ(doc["triggerEvent"]["resource"], "issue");
}

}  // namespace
}  // namespace qh
