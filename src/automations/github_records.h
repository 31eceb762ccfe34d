#pragma once
// The records of a GitHub watch: an observed issue or pull-request change
// (GithubEvent), the per-automation watch state (PollState) and the
// classified failure of one check (PollError), with their JSON forms and the
// poll-state rows of the task store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "automations/automation_records.h"
#include "base/result.h"
#include "json/locate.h"

namespace qh {

class JsonWriter;
struct TaskStore;

// A failed GitHub check, carried as an AppError payload whose message is
// exactly `message`.
struct PollError {
  std::string message;
  int64_t retry_after_ms = 0;
  bool rate_limited = false;
  bool permanent = false;
};
AppError poll_error(PollError error);

// Compact JSON, the thirteen members in declared order.
void github_event_write(JsonWriter& w, const GithubEvent& event);
std::string github_event_to_json(const GithubEvent& event);
// The same members as indented JSON (two spaces per level, arrays one
// element per line), without a final line break: the event as prompts show it.
std::string github_event_prompt_json(const GithubEvent& event);
// Every member required, unknown ones skipped, `resource` and `activity`
// exactly one of their words.
Result<GithubEvent> deserialize_github_event(const nlohmann::json& v, const JsonPath& path = {});
// A whole text (white space may follow the object).
Result<GithubEvent> github_event_from_json(std::string_view text);

std::string poll_state_to_json(const PollState& state);
// automationId, generation, activatedAt, cursorAt, failures and pending
// required; the rest may be missing or null; unknown members skipped.
Result<PollState> poll_state_from_json(std::string_view text);

// The automation's stored state, or nothing when it has none.
Result<std::optional<PollState>> github_poll_state_load(TaskStore& store, std::string_view automation_id);
// Inserts or replaces the automation's row; callers run it in their own
// transaction.
Status github_poll_state_save(TaskStore& store, const PollState& state);

}  // namespace qh
