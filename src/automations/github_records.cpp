/*
 * Converts the GitHub watch records to and from JSON and stores poll state in the task store. Each
 * record is described once, as a table mapping members to JSON keys, and both the writer and the
 * strict reader use that table, so the written and read key sets match. Poll state is kept as JSON
 * text in the record column of automation_github_polls, one row per automation id. It is read with
 * a keyed SELECT and written with an upsert.
 */
#include "automations/github_records.h"

#include <nlohmann/json.hpp>

#include "automations/automation_json.h"
#include "json/strict_reader.h"
#include "json/writer.h"
#include "store/statement.h"
#include "task_store/task_store.h"

namespace qh {

namespace {

using nlohmann::json;

// A writer that cannot finish yields an empty string rather than an error, so the to_json
// functions have no failure result.
std::string finish_text(JsonWriter&& w) {
  auto text = std::move(w).finish();
  return text.ok() ? std::move(text).value() : std::string();
}

}  // namespace

// The payload keeps the structured PollError next to the plain message, so a caller can read the
// retry delay and the flags back from the error.
AppError poll_error(PollError error) {
  AppError out(error.message);
  return std::move(out).with_payload(std::move(error));
}

namespace {

// The order of entries is the order of keys in the written JSON. resource and activity go through
// their own converters instead of the default one.
constexpr JsonField<GithubEvent> kGithubEventFields[] = {
    json_field<&GithubEvent::key>("key"),
    json_field<&GithubEvent::repository>("repository"),
    json_field<&GithubEvent::resource, GithubResourceJson>("resource"),
    json_field<&GithubEvent::activity, GithubActivityJson>("activity"),
    json_field<&GithubEvent::number>("number"),
    json_field<&GithubEvent::title>("title"),
    json_field<&GithubEvent::body>("body"),
    json_field<&GithubEvent::body_truncated>("bodyTruncated"),
    json_field<&GithubEvent::url>("url"),
    json_field<&GithubEvent::author>("author"),
    json_field<&GithubEvent::labels>("labels"),
    json_field<&GithubEvent::created_at>("createdAt"),
    json_field<&GithubEvent::updated_at>("updatedAt"),
};

// Stored rows are read back through these same key names, so renaming one would make existing rows
// fail on their required members.
constexpr JsonField<PollState> kPollStateFields[] = {
    json_field<&PollState::automation_id>("automationId"),
    json_field<&PollState::generation>("generation"),
    json_field<&PollState::activated_at>("activatedAt"),
    json_field<&PollState::cursor_at>("cursorAt"),
    json_field<&PollState::last_checked_at>("lastCheckedAt"),
    json_field<&PollState::error>("error"),
    json_field<&PollState::failures>("failures"),
    json_field<&PollState::pending>("pending"),
    json_field<&PollState::etag>("etag"),
    json_field<&PollState::etag_endpoint>("etagEndpoint"),
};

}  // namespace

void github_event_write(JsonWriter& w, const GithubEvent& e) { json_write_record(w, e, kGithubEventFields); }

std::string github_event_to_json(const GithubEvent& event) {
  JsonWriter w;
  github_event_write(w, event);
  return finish_text(std::move(w));
}

std::string github_event_prompt_json(const GithubEvent& event) {
  JsonWriter w(JsonStyle::Pretty);
  github_event_write(w, event);
  return finish_text(std::move(w));
}

// Serves both whole documents and events nested inside other JSON; `path` places a decoding error
// within the enclosing document.
Result<GithubEvent> deserialize_github_event(const json& v, const JsonPath& path) {
  // Members this reader does not know are skipped.
  return json_read_record_at(v, path, "struct GithubEvent", kGithubEventFields, JsonUnknownKeys::Ignore);
}

Result<GithubEvent> github_event_from_json(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  auto event = deserialize_github_event(value);
  // Parse errors come straight from the strict parser; only decoding errors are located against
  // the text here.
  if (!event.ok()) return json_error_locate(std::move(event).error(), text);
  return event;
}

std::string poll_state_to_json(const PollState& s) {
  JsonWriter w;
  json_write_record(w, s, kPollStateFields);
  return finish_text(std::move(w));
}

Result<PollState> poll_state_from_json(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  // The empty path makes the record the root of the document.
  auto state = json_read_record_at(value, {}, "struct PollState", kPollStateFields, JsonUnknownKeys::Ignore);
  if (!state.ok()) return json_error_locate(std::move(state).error(), text);
  return state;
}

Result<std::optional<PollState>> github_poll_state_load(TaskStore& store, std::string_view automation_id) {
  // automation_id is the table's key, so one step reads the only possible row.
  QH_TRY_ASSIGN(stmt,
                Statement::prepare(store.get(), "SELECT record FROM automation_github_polls WHERE automation_id=?1"));
  QH_TRY_STATUS(stmt.bind(automation_id));
  QH_TRY_ASSIGN(row, stmt.step());
  // No row gives an empty optional, not an error.
  if (!row) return std::optional<PollState>();
  QH_TRY_ASSIGN(text, stmt.read_text(0));
  auto state = poll_state_from_json(text);
  if (!state.ok()) {
    // A stored record that no longer decodes is reported as a conversion error of column 0, with
    // the automation id in the context.
    return stmt.conversion_error(0, std::move(state).error())
        .context("GitHub watch state of automation " + std::string(automation_id) + " is unreadable");
  }
  return std::optional<PollState>(std::move(state).value());
}

Status github_poll_state_save(TaskStore& store, const PollState& state) {
  // An upsert on automation_id: saving again for the same automation replaces its record instead
  // of adding a row.
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "INSERT INTO automation_github_polls(automation_id,record) VALUES(?1,?2) ON "
                                         "CONFLICT(automation_id) DO UPDATE SET record=excluded.record"));
  QH_TRY_STATUS(stmt.bind(state.automation_id, poll_state_to_json(state)));
  return stmt.run();
}

}  // namespace qh
