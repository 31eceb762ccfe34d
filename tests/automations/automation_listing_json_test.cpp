/*
 * Tests automation_listing_to_json, which writes an AutomationRun with its automation, revision
 * and trigger event through a JsonWriter. One test compares the whole output for a run that never
 * started. The other parses the output and spot-checks the nested parts for agent execution, a
 * GitHub trigger, a revision and an event. sample_run builds the minimal run that both tests start
 * from.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "automations/automation_listing_json.h"
#include "json/writer.h"
#include "support/json_text.h"

namespace qh {
namespace {


// Only the identity, name, command execution, interval, trigger label and status are set; every
// other member keeps its default, so the expected text shows each default's encoding.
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

TEST(AutomationJson, RunThatNeverStartedWritesNulls) {
  JsonWriter w;
  automation_listing_to_json(sample_run(), w);
  // finish is called on the moved writer and returns a result whose value is the text. Unset
  // optional members come out as null, text members as empty strings and flags as false. The
  // embedded config uses the same key order as automation_config_to_json.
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

// The output is parsed back before checking. compact_json then prints the parsed objects, and
// nlohmann::json keeps object keys sorted. So the expected key order (activity, labels, remote,
// ...) reflects that sorting, not the order the writer used.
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
  EXPECT_EQ(test::compact_json(cfg["execution"]), R"({"kind":"agent","revisionId":"rev-9"})");
  EXPECT_EQ(test::compact_json(cfg["trigger"]),
            R"({"kind":"github","watch":{"activity":"updated","labels":["bug"],"remote":"origin",)"
            R"("repository":"acme/w","resource":"pullRequest"}})");
  EXPECT_EQ(cfg["fork"]["policy"], "new_branch");
  EXPECT_EQ(cfg["fork"]["cleanup"], "keep_on_failure");
  EXPECT_EQ(doc["revision"]["config"]["agent"], "opencode");
  EXPECT_EQ(doc["revision"]["config"]["skills"][0]["name"], "lint");
  EXPECT_EQ(doc["triggerEvent"]["number"], 12);
  // The event's resource was never set, yet it is written as "issue", the encoding of the default.
  EXPECT_EQ(doc["triggerEvent"]["resource"], "issue");
}

}  // namespace
}  // namespace qh
