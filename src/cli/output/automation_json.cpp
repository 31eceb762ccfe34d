/*
 * Writes an automation run, together with its automation, configuration, task revision and
 * triggering event, as one nested JSON object through a `JsonWriter`. Each helper writes one value
 * into a spot the caller has already opened or keyed, and the caller closes the enclosing object,
 * so the begin and end calls must stay paired across functions. Keys are camelCase, while fork
 * policy and cleanup values are snake_case names.
 */
#include "cli/output/automation_json.h"

#include <string_view>

#include "automations/task_revision_json.h"

namespace qh {

namespace {

// These mappings have two branches only: any resource other than Issue prints as "pullRequest",
// and any activity other than Opened prints as "updated".
std::string_view resource_name(GithubResource r) { return r == GithubResource::Issue ? "issue" : "pullRequest"; }
std::string_view activity_name(GithubActivity a) { return a == GithubActivity::Opened ? "opened" : "updated"; }

std::string_view fork_policy_name(ForkPolicy p) {
  // The table is indexed by the enum's underlying value, so its entries must stay in the enum's
  // declaration order; the value 0 prints as "in_place". The same rule holds for the cleanup table
  // below.
  static constexpr std::string_view kNames[] = {"in_place", "new_worktree", "new_branch"};
  return kNames[static_cast<size_t>(p)];
}

std::string_view fork_cleanup_name(ForkCleanup c) {
  static constexpr std::string_view kNames[] = {"always_keep", "keep_on_failure", "always_delete"};
  return kNames[static_cast<size_t>(c)];
}

void write_watch(JsonWriter& w, const GithubWatch& watch) {
  w.begin_object()
      .member("remote", watch.remote)
      .member("repository", watch.repository)
      .member("resource", resource_name(watch.resource))
      .member("activity", activity_name(watch.activity))
      .member("labels", watch.labels)
      .end_object();
}

void write_config(JsonWriter& w, const AutomationConfig& c) {
  w.begin_object().member("name", c.name).key("execution").begin_object();
  // Execution is written as either command or agent. The else branch takes the variant to hold
  // AgentExecution, and std::get throws std::bad_variant_access if it holds anything else.
  if (const auto* cmd = std::get_if<CommandExecution>(&c.execution)) {
    w.member("kind", "command").member("program", cmd->program).member("args", cmd->args);
  } else {
    w.member("kind", "agent").member("revisionId", std::get<AgentExecution>(c.execution).revision_id);
  }
  // Closes the execution object before the remaining config members are written.
  w.end_object()
      .member("request", c.request)
      .member("intervalMinutes", c.interval_minutes)
      .member("firstRunAt", c.first_run_at)
      .member("timeoutMinutes", c.timeout_minutes)
      .member("enabled", c.enabled)
      .key("trigger")
      .begin_object();
  if (const auto* gh = std::get_if<GithubTrigger>(&c.trigger)) {
    w.member("kind", "github").key("watch");
    write_watch(w, gh->watch);
  } else {
    w.member("kind", "interval");
  }
  // Closes the trigger object, writes fork as its own object followed by postTo, then closes the
  // config object that this function opened.
  w.end_object()
      .key("fork")
      .begin_object()
      .member("policy", fork_policy_name(c.fork.policy))
      .member("cleanup", fork_cleanup_name(c.fork.cleanup))
      .end_object()
      .member("postTo", c.post_to)
      .end_object();
}

void write_event(JsonWriter& w, const GithubEvent& e) {
  w.begin_object()
      .member("key", e.key)
      .member("repository", e.repository)
      .member("resource", resource_name(e.resource))
      .member("activity", activity_name(e.activity))
      .member("number", e.number)
      .member("title", e.title)
      .member("body", e.body)
      .member("bodyTruncated", e.body_truncated)
      .member("url", e.url)
      .member("author", e.author)
      .member("labels", e.labels)
      .member("createdAt", e.created_at)
      .member("updatedAt", e.updated_at)
      .end_object();
}

}  // namespace

void automation_listing_to_json(const AutomationRun& run, JsonWriter& w) {
  const Automation& a = run.automation;
  w.begin_object().member("id", run.id).key("automation").begin_object();
  w.member("id", a.id).member("workspace", a.workspace).member("version", a.version).key("config");
  write_config(w, a.config);
  // Closes the automation object, so the members that follow belong to the run.
  w.member("nextRunAt", a.next_run_at).member("deleted", a.deleted).end_object();
  w.key("revision");
  // The revision key is always written, as null when the run has none; triggerEvent below follows
  // the same rule.
  if (run.revision) {
    task_revision_write(w, *run.revision);
  } else {
    w.null();
  }
  w.member("trigger", run.trigger)
      .member("scheduledAt", run.scheduled_at)
      .member("missedCount", run.missed_count)
      .member("status", run.status)
      .member("startedAt", run.started_at)
      .member("finishedAt", run.finished_at)
      .member("exitCode", run.exit_code)
      .member("error", run.error)
      .member("stdout", run.stdout_text)
      .member("stderr", run.stderr_text)
      .member("worktree", run.worktree)
      .member("branch", run.branch)
      .member("baseHead", run.base_head)
      .member("changes", run.changes)
      .member("changesTruncated", run.changes_truncated)
      .member("read", run.read)
      .member("cancelRequested", run.cancel_requested)
      .key("triggerEvent");
  if (run.trigger_event) {
    write_event(w, *run.trigger_event);
  } else {
    w.null();
  }
  w.end_object();
}

}  // namespace qh
