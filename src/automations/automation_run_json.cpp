#include "automations/automation_run_json.h"

#include <nlohmann/json.hpp>

#include "automations/automation_json.h"
#include "automations/github_records.h"
#include "task_store/task_revision_json.h"
#include "json/fast_reader.h"
#include "json/record_fields.h"
#include "json/strict_reader.h"
#include "json/writer.h"

namespace qh {

bool automation_run_status_is_active(std::string_view status) {
  return status == kRunQueued || status == kRunRunning;
}

namespace {

using AutomationJson = JsonCodec<&automation_write, &deserialize_automation>;
using RevisionJson = JsonCodec<&task_revision_write, &task_revision_from_json>;
using GithubEventJson = JsonCodec<&github_event_write, &deserialize_github_event>;

constexpr JsonField<AutomationRun> kRunFields[] = {
    json_field<&AutomationRun::id>("id"),
    json_field<&AutomationRun::automation, AutomationJson>("automation"),
    json_field<&AutomationRun::revision, RevisionJson>("revision"),
    json_field<&AutomationRun::trigger>("trigger"),
    json_field<&AutomationRun::scheduled_at>("scheduledAt"),
    json_field<&AutomationRun::missed_count>("missedCount"),
    json_field<&AutomationRun::status>("status"),
    json_field<&AutomationRun::started_at>("startedAt"),
    json_field<&AutomationRun::finished_at>("finishedAt"),
    json_field<&AutomationRun::exit_code>("exitCode"),
    json_field<&AutomationRun::error>("error"),
    json_field<&AutomationRun::stdout_text>("stdout"),
    json_field<&AutomationRun::stderr_text>("stderr"),
    json_field<&AutomationRun::worktree>("worktree"),
    json_field<&AutomationRun::branch>("branch"),
    json_field<&AutomationRun::base_head>("baseHead"),
    json_field<&AutomationRun::changes>("changes"),
    json_field<&AutomationRun::changes_truncated>("changesTruncated"),
    json_field<&AutomationRun::read>("read"),
    json_field<&AutomationRun::cancel_requested>("cancelRequested"),
    json_field<&AutomationRun::trigger_event, GithubEventJson>("triggerEvent"),
};
// The row of `stdout`, which the fast reader may have lifted out.
constexpr size_t kStdoutRow = 11;
static_assert(kRunFields[kStdoutRow].key == "stdout");

}  // namespace

void automation_run_write(JsonWriter& w, const AutomationRun& run) { json_write_record(w, run, kRunFields); }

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
  const std::span<const JsonField<AutomationRun>> fields(kRunFields);
  AutomationRun run;
  QH_TRY_STATUS(json_read_fields(r, run, fields.first(kStdoutRow)));
  if (lifted) {
    if (keep_lifted) run.stdout_text = std::string(*lifted);
  } else {
    QH_TRY_ASSIGN(read_stdout, r.required<std::string>("stdout"));
    run.stdout_text = std::move(read_stdout);
  }
  // Keys this reader does not know are skipped: finish() is not called.
  QH_TRY_STATUS(json_read_fields(r, run, fields.subspan(kStdoutRow + 1)));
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
