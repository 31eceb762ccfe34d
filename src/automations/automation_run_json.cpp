#include "automations/automation_run_json.h"

#include <nlohmann/json.hpp>

#include "automations/automation_json.h"
#include "automations/github_records.h"
#include "task_store/task_revision_json.h"
#include "json/fast_reader.h"
#include "json/strict_reader.h"
#include "json/writer.h"

namespace qh {

bool automation_run_status_is_active(std::string_view status) {
  return status == kRunQueued || status == kRunRunning;
}

void automation_run_write(JsonWriter& w, const AutomationRun& run) {
  w.begin_object().member("id", run.id).key("automation");
  automation_write(w, run.automation);
  w.key("revision");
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
    github_event_write(w, *run.trigger_event);
  } else {
    w.null();
  }
  w.end_object();
}

void automation_run_to_json(const AutomationRun& run, std::string& out) {
  // An empty `out` lends its memory to the writer: a caller encoding many
  // runs reuses one buffer.
  const bool fresh = out.empty();
  JsonWriter w(JsonStyle::Compact, fresh ? std::move(out) : std::string());
  automation_run_write(w, run);
  // Texts are written with invalid UTF-8 replaced and every number is an
  // integer: the writer has nothing to refuse.
  auto text = std::move(w).finish();
  if (!text.ok()) return;
  if (fresh) {
    out = std::move(text).value();
  } else {
    out += *text;
  }
}

namespace {

// The reader of a run record whose `stdout` member, when `lifted`, was taken
// out of the parsed value as text (by the fast parser, so it is a string).
Result<AutomationRun> deserialize_run(const nlohmann::json& v, const JsonPath& path,
                                      std::optional<std::string_view> lifted, bool keep_lifted = true) {
  QH_TRY_ASSIGN(r, ObjectReader::open_at(v, path, "struct AutomationRun"));
  AutomationRun run;
  QH_TRY_ASSIGN(id, r.required<std::string>("id"));
  QH_TRY_ASSIGN(automation_value, r.required_value("automation"));
  QH_TRY_ASSIGN(automation, deserialize_automation(*automation_value, r.path_to("automation")));
  if (const nlohmann::json* revision = r.optional_value("revision")) {
    QH_TRY_ASSIGN(read, task_revision_from_json(*revision, r.path_to("revision")));
    run.revision = std::move(read);
  }
  QH_TRY_ASSIGN(trigger, r.required<std::string>("trigger"));
  QH_TRY_ASSIGN(scheduled_at, r.required<int64_t>("scheduledAt"));
  QH_TRY_ASSIGN(missed_count, r.required<uint64_t>("missedCount"));
  QH_TRY_ASSIGN(status, r.required<std::string>("status"));
  QH_TRY_ASSIGN(started_at, r.optional<int64_t>("startedAt"));
  QH_TRY_ASSIGN(finished_at, r.optional<int64_t>("finishedAt"));
  QH_TRY_ASSIGN(exit_code, r.optional<int32_t>("exitCode"));
  QH_TRY_ASSIGN(error, r.optional<std::string>("error"));
  std::string stdout_text;
  if (lifted) {
    if (keep_lifted) stdout_text = std::string(*lifted);
  } else {
    QH_TRY_ASSIGN(read_stdout, r.required<std::string>("stdout"));
    stdout_text = std::move(read_stdout);
  }
  QH_TRY_ASSIGN(stderr_text, r.required<std::string>("stderr"));
  QH_TRY_ASSIGN(worktree, r.optional<std::string>("worktree"));
  QH_TRY_ASSIGN(branch, r.optional<std::string>("branch"));
  QH_TRY_ASSIGN(base_head, r.optional<std::string>("baseHead"));
  QH_TRY_ASSIGN(changes, r.required<std::string>("changes"));
  QH_TRY_ASSIGN(changes_truncated, r.required<bool>("changesTruncated"));
  QH_TRY_ASSIGN(read, r.required<bool>("read"));
  QH_TRY_ASSIGN(cancel_requested, r.required<bool>("cancelRequested"));
  if (const nlohmann::json* event = r.optional_value("triggerEvent")) {
    QH_TRY_ASSIGN(read_event, deserialize_github_event(*event, r.path_to("triggerEvent")));
    run.trigger_event = std::move(read_event);
  }
  run.id = std::move(id);
  run.automation = std::move(automation);
  run.trigger = std::move(trigger);
  run.scheduled_at = scheduled_at;
  run.missed_count = missed_count;
  run.status = std::move(status);
  run.started_at = started_at;
  run.finished_at = finished_at;
  run.exit_code = exit_code;
  run.error = std::move(error);
  run.stdout_text = std::move(stdout_text);
  run.stderr_text = std::move(stderr_text);
  run.worktree = std::move(worktree);
  run.branch = std::move(branch);
  run.base_head = std::move(base_head);
  run.changes = std::move(changes);
  run.changes_truncated = changes_truncated;
  run.read = read;
  run.cancel_requested = cancel_requested;
  return run;
}

}  // namespace

Result<AutomationRun> deserialize_automation_run(const nlohmann::json& v, const JsonPath& path) {
  return deserialize_run(v, path, std::nullopt);
}

Status automation_run_check_json(std::string_view text) {
  QH_TRY_ASSIGN(parsed, json_parse_fast_lifting(text, "stdout"));
  auto run = deserialize_run(parsed.value, {}, parsed.lifted, false);
  if (!run.ok()) return json_error_locate(std::move(run).error(), text);
  return ok_status();
}

Result<AutomationRun> automation_run_from_json(std::string_view text) {
  // Records carry megabytes of output: the fast path parses them, with the
  // strict reader's results and messages, and hands the standard output
  // over without copying it into the parsed value first.
  QH_TRY_ASSIGN(parsed, json_parse_fast_lifting(text, "stdout"));
  auto run = deserialize_run(parsed.value, {}, parsed.lifted);
  if (!run.ok()) return json_error_locate(std::move(run).error(), text);
  return run;
}

}  // namespace qh
