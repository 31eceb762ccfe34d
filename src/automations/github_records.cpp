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

std::string finish_text(JsonWriter&& w) {
  auto text = std::move(w).finish();
  return text.ok() ? std::move(text).value() : std::string();
}

}  // namespace

AppError poll_error(PollError error) {
  AppError out(error.message);
  return std::move(out).with_payload(std::move(error));
}

void github_event_write(JsonWriter& w, const GithubEvent& e) {
  w.begin_object()
      .member("key", e.key)
      .member("repository", e.repository)
      .member("resource", github_resource_name(e.resource))
      .member("activity", github_activity_name(e.activity))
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

Result<GithubEvent> deserialize_github_event(const json& v, const JsonPath& path) {
  QH_TRY_ASSIGN(r, ObjectReader::open_at(v, path, "struct GithubEvent"));
  GithubEvent e;
  QH_TRY_ASSIGN(key, r.required<std::string>("key"));
  QH_TRY_ASSIGN(repository, r.required<std::string>("repository"));
  QH_TRY_ASSIGN(resource, r.required_word("resource", kGithubResourceNames));
  QH_TRY_ASSIGN(activity, r.required_word("activity", kGithubActivityNames));
  QH_TRY_ASSIGN(number, r.required<uint64_t>("number"));
  QH_TRY_ASSIGN(title, r.required<std::string>("title"));
  QH_TRY_ASSIGN(body, r.required<std::string>("body"));
  QH_TRY_ASSIGN(body_truncated, r.required<bool>("bodyTruncated"));
  QH_TRY_ASSIGN(url, r.required<std::string>("url"));
  QH_TRY_ASSIGN(author, r.required<std::string>("author"));
  QH_TRY_ASSIGN(labels, r.required<std::vector<std::string>>("labels"));
  QH_TRY_ASSIGN(created_at, r.required<int64_t>("createdAt"));
  QH_TRY_ASSIGN(updated_at, r.required<int64_t>("updatedAt"));
  e.key = std::move(key);
  e.repository = std::move(repository);
  e.resource = static_cast<GithubResource>(resource);
  e.activity = static_cast<GithubActivity>(activity);
  e.number = number;
  e.title = std::move(title);
  e.body = std::move(body);
  e.body_truncated = body_truncated;
  e.url = std::move(url);
  e.author = std::move(author);
  e.labels = std::move(labels);
  e.created_at = created_at;
  e.updated_at = updated_at;
  return e;
}

Result<GithubEvent> github_event_from_json(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  auto event = deserialize_github_event(value);
  if (!event.ok()) return json_error_locate(std::move(event).error(), text);
  return event;
}

std::string poll_state_to_json(const PollState& s) {
  JsonWriter w;
  w.begin_object()
      .member("automationId", s.automation_id)
      .member("generation", s.generation)
      .member("activatedAt", s.activated_at)
      .member("cursorAt", s.cursor_at)
      .member("lastCheckedAt", s.last_checked_at)
      .member("error", s.error)
      .member("failures", s.failures)
      .member("pending", s.pending)
      .member("etag", s.etag)
      .member("etagEndpoint", s.etag_endpoint)
      .end_object();
  return finish_text(std::move(w));
}

Result<PollState> poll_state_from_json(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  auto read = [&]() -> Result<PollState> {
    QH_TRY_ASSIGN(r, ObjectReader::open_at(value, {}, "struct PollState"));
    PollState s;
    QH_TRY_ASSIGN(automation_id, r.required<std::string>("automationId"));
    QH_TRY_ASSIGN(generation, r.required<std::string>("generation"));
    QH_TRY_ASSIGN(activated_at, r.required<int64_t>("activatedAt"));
    QH_TRY_ASSIGN(cursor_at, r.required<int64_t>("cursorAt"));
    QH_TRY_ASSIGN(last_checked_at, r.optional<int64_t>("lastCheckedAt"));
    QH_TRY_ASSIGN(error, r.optional<std::string>("error"));
    QH_TRY_ASSIGN(failures, r.required<uint32_t>("failures"));
    QH_TRY_ASSIGN(pending, r.required<uint32_t>("pending"));
    QH_TRY_ASSIGN(etag, r.optional<std::string>("etag"));
    QH_TRY_ASSIGN(etag_endpoint, r.optional<std::string>("etagEndpoint"));
    s.automation_id = std::move(automation_id);
    s.generation = std::move(generation);
    s.activated_at = activated_at;
    s.cursor_at = cursor_at;
    s.last_checked_at = last_checked_at;
    s.error = std::move(error);
    s.failures = failures;
    s.pending = pending;
    s.etag = std::move(etag);
    s.etag_endpoint = std::move(etag_endpoint);
    return s;
  };
  auto state = read();
  if (!state.ok()) return json_error_locate(std::move(state).error(), text);
  return state;
}

Result<std::optional<PollState>> github_poll_state_load(TaskStore& store, std::string_view automation_id) {
  QH_TRY_ASSIGN(stmt,
                Statement::prepare(store.get(), "SELECT record FROM automation_github_polls WHERE automation_id=?1"));
  QH_TRY_STATUS(stmt.bind_text(1, automation_id));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return std::optional<PollState>();
  QH_TRY_ASSIGN(text, stmt.read_text(0));
  auto state = poll_state_from_json(text);
  if (!state.ok()) {
    return stmt.conversion_error(0, std::move(state).error())
        .context("GitHub watch state of automation " + std::string(automation_id) + " is unreadable");
  }
  return std::optional<PollState>(std::move(state).value());
}

Status github_poll_state_save(TaskStore& store, const PollState& state) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "INSERT INTO automation_github_polls(automation_id,record) VALUES(?1,?2) ON "
                                         "CONFLICT(automation_id) DO UPDATE SET record=excluded.record"));
  QH_TRY_STATUS(stmt.bind_text(1, state.automation_id));
  QH_TRY_STATUS(stmt.bind_text(2, poll_state_to_json(state)));
  return stmt.run();
}

}  // namespace qh
