/*
 * Drives one turn of the agent's app-server exchange, a JSON-RPC-style message stream, as a state
 * machine over CodexTurnState. codex_begin_turn stores the user message and queues initialize.
 * Each reply to this side's requests advances the phase through InitializeSent, ThreadRequested,
 * TurnRequested and TurnConfirmed, and queues the next request in s.outgoing. Notifications for
 * the confirmed thread and turn become conversation items and status changes. Server requests
 * become pending requests, whose answers codex_answer_request sends back under the stored request
 * id. Nothing is stored here; callers send s.outgoing and save s.conversation.
 */
#include "conversations/protocol.h"

#include <array>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "redact/output_redaction.h"
#include "conversations/json_access.h"
#include "core/random.h"
#include "core/text.h"

namespace qh {

// The client identity sent in the initialize request.
nlohmann::json conversation_client_info() {
  return nlohmann::json{{"name", "quillhart"}, {"title", "Quillhart"}, {"version", "0.5.0"}};
}

namespace {

// Fixed request ids of the four requests this side sends.
constexpr int64_t kCodexInitializeId = 1;
constexpr int64_t kCodexThreadId = 2;
constexpr int64_t kCodexTurnStartId = 3;
// Replies to the interrupt are dropped in handle_response, whatever they contain.
constexpr int64_t kCodexInterruptId = 4;

using json = nlohmann::json;

json request(int64_t id, std::string_view method, json params) {
  return json{{"id", id}, {"method", method}, {"params", std::move(params)}};
}

json refusal(const json& id, int code, std::string_view message) {
  return json{{"id", id}, {"error", json{{"code", code}, {"message", message}}}};
}

// A missing worktree is sent as JSON null, not as an empty string.
json worktree_or_null(const Conversation& c) { return c.worktree ? json(*c.worktree) : json(); }

// Item ids are prefixed with the turn number: turn 3 and suffix "request" give "3/request", so the
// same agent item id in two turns gives two items.
std::string item_id(const Conversation& c, std::string_view suffix) { return fmt::format("{}/{}", c.turn, suffix); }

// Accepts 1 to 200 bytes; the content itself is not checked.
bool valid_turn_id(std::string_view id) { return !id.empty() && id.size() <= 200; }

// --- responses --------------------------------------------------------------

Status queue_thread_request(CodexTurnState& s) {
  const Conversation& c = s.conversation;
  json params{{"cwd", worktree_or_null(c)},
              {"approvalPolicy", "on-request"},
              {"approvalsReviewer", "user"},
              {"sandbox", "workspace-write"}};
  // A stored thread id means a later turn, so that thread is resumed without its past turns;
  // otherwise a new thread is started. Both use the same request id, so thread_confirmed handles
  // either reply.
  if (c.thread_id) {
    params["threadId"] = *c.thread_id;
    params["excludeTurns"] = true;
    s.outgoing.push_back(request(kCodexThreadId, "thread/resume", std::move(params)));
  } else {
    s.outgoing.push_back(request(kCodexThreadId, "thread/start", std::move(params)));
  }
  return ok_status();
}

Result<std::filesystem::path> canonical(const std::string& p) {
  std::error_code ec;
  auto out = std::filesystem::canonical(p, ec);
  // The path must exist; on failure the filesystem error code is kept.
  if (ec) return AppError::from_errno(ec.value());
  return out;
}

Status thread_confirmed(CodexTurnState& s, const json& result) {
  Conversation& c = s.conversation;
  auto thread_id = json_optional_string(result, {"thread", "id"});
  if (!thread_id) return AppError("Codex did not return a thread ID");
  if (!uuid_parse(*thread_id).ok()) return AppError("Codex returned an invalid thread ID");
  // On resume the returned thread must be the stored one; on a first start any valid UUID is
  // accepted.
  if (c.thread_id && *c.thread_id != *thread_id) return AppError("Codex resumed a different thread");
  auto cwd = json_optional_string(result, {"thread", "cwd"});
  if (!cwd) return AppError("Codex did not confirm its working directory");
  // Both paths are made canonical before comparing, so symlinks or trailing separators cause no
  // false mismatch; a missing path fails the turn.
  QH_TRY_ASSIGN(confirmed, canonical(*cwd));
  if (!c.worktree) return AppError("Missing worktree");
  QH_TRY_ASSIGN(worktree, canonical(*c.worktree));
  if (confirmed != worktree) return AppError("Codex returned a different working directory");
  c.thread_id = *thread_id;
  s.phase = CodexPhase::TurnRequested;
  // The prompt comes from the "<turn>/request" item stored by codex_begin_turn rather than being
  // passed in again.
  const ConversationItem* user = conversation_find_item(c, item_id(c, "request"));
  if (user == nullptr) return AppError("Missing turn message");
  json params{{"threadId", *thread_id},
              {"cwd", worktree_or_null(c)},
              {"input", json::array({json{{"type", "text"}, {"text", user->text}}})},
              {"approvalPolicy", "on-request"},
              {"approvalsReviewer", "user"},
              {"sandboxPolicy", json{{"type", "workspaceWrite"}, {"writableRoots", json::array()},
                                     {"networkAccess", false}}}};
  s.outgoing.push_back(request(kCodexTurnStartId, "turn/start", std::move(params)));
  return ok_status();
}

Status turn_confirmed(CodexTurnState& s, const json& result) {
  Conversation& c = s.conversation;
  auto turn_id = json_optional_string(result, {"turn", "id"});
  if (!turn_id) return AppError("Codex did not return a turn ID");
  if (!valid_turn_id(*turn_id)) return AppError("Invalid Codex turn ID");
  // A turn id already learned from a turn/started notification must match this reply.
  if (c.provider_turn_id && *c.provider_turn_id != *turn_id) return AppError("Codex returned a different turn");
  c.provider_turn_id = *turn_id;
  s.phase = CodexPhase::TurnConfirmed;
  // If requests arrived before this reply, the status stays waiting; an ended status such as
  // failed is left as it is.
  if (conversation_status_is_active(c.status)) c.status = c.pending.empty() ? "running" : "waiting";
  return ok_status();
}

Status handle_response(CodexTurnState& s, const json& message) {
  const json* id_value = json_at(message, {"id"});
  // Ids that are absent, not integers or negative cannot match this side's requests, so the
  // message is ignored.
  if (id_value == nullptr || !id_value->is_number_integer()) return ok_status();
  if (id_value->is_number_unsigned() ? false : id_value->get<int64_t>() < 0) return ok_status();
  // Both integer representations are folded into uint64_t, so id 2 compares equal whether it is
  // stored as signed or unsigned.
  const uint64_t id = id_value->is_number_unsigned() ? id_value->get<uint64_t>()
                                                     : static_cast<uint64_t>(id_value->get<int64_t>());
  // An interrupt reply, success or error, is dropped, so an error there never fails the turn.
  if (id == static_cast<uint64_t>(kCodexInterruptId)) return ok_status();
  // Any other error reply fails the turn, even one whose id matches no request; its message is
  // redacted.
  if (message.contains("error")) {
    auto text = json_optional_string(message, {"error", "message"});
    return AppError("Codex app-server rejected a request: " +
                    (text ? redact_output_env_secrets(*text) : std::string("unknown protocol error")));
  }
  const json result = json_or_null(message, {"result"});
  // Each reply is acted on only in its expected phase; a duplicate or late reply falls through to
  // the final ok.
  if (s.phase == CodexPhase::InitializeSent && id == static_cast<uint64_t>(kCodexInitializeId)) {
    s.phase = CodexPhase::ThreadRequested;
    // The initialized notification carries no id and is queued ahead of the thread request.
    s.outgoing.push_back(json{{"method", "initialized"}, {"params", json::object()}});
    return queue_thread_request(s);
  }
  if (s.phase == CodexPhase::ThreadRequested && id == static_cast<uint64_t>(kCodexThreadId)) {
    return thread_confirmed(s, result);
  }
  if (s.phase == CodexPhase::TurnRequested && id == static_cast<uint64_t>(kCodexTurnStartId)) {
    return turn_confirmed(s, result);
  }
  return ok_status();
}

// --- items --------------------------------------------------------------------

std::string tool_title(const json& item, std::string_view member) {
  // With a non-empty namespace, for example "fs" and tool "read", the title is "fs / read";
  // otherwise it is just the name.
  const std::string x = json_string_or_empty(item, {member});
  auto ns = json_optional_string(item, {"namespace"});
  if (ns && !ns->empty()) return fmt::format("{} / {}", *ns, x);
  return x;
}

struct ItemView {
  std::string title;
  std::string text;
};

// Title and text of an item event, or nothing for types that write no item.
std::optional<ItemView> item_view(const json& item, const std::string& type) {
  auto text_of = [&](std::string_view member) { return json_string_or_empty(item, {member}); };
  if (type == "plan") return ItemView{"Plan", text_of("text")};
  if (type == "agentMessage") return ItemView{"Codex", text_of("text")};
  if (type == "webSearch") return ItemView{"Web search", text_of("query")};
  if (type == "imageView") return ItemView{"Viewed image", text_of("path")};
  // File changes keep their structured change list as compact JSON text.
  if (type == "fileChange") return ItemView{"File changes", json_compact(json_or_null(item, {"changes"}))};
  if (type == "commandExecution") return ItemView{text_of("command"), text_of("aggregatedOutput")};
  if (type == "mcpToolCall") {
    json body{{"arguments", json_or_null(item, {"arguments"})},
              {"result", json_or_null(item, {"result"})},
              {"error", json_or_null(item, {"error"})}};
    return ItemView{fmt::format("{} / {}", text_of("server"), text_of("tool")), json_compact(body)};
  }
  if (type == "dynamicToolCall") {
    // Dynamic tool arguments have binary payloads replaced, and the output is reduced to its text
    // parts.
    json body{{"arguments", codex_sanitize_json(json_or_null(item, {"arguments"}))},
              {"output", codex_content_text(json_or_null(item, {"contentItems"}))},
              {"success", json_or_null(item, {"success"})}};
    return ItemView{tool_title(item, "tool"), json_compact(body)};
  }
  if (type == "contextCompaction") return ItemView{"Context compacted", ""};
  if (type == "functionCallOutput") {
    return ItemView{tool_title(item, "name"), codex_content_text(json_or_null(item, {"output"}))};
  }
  // These types write no item; the turn's own user message is stored separately by
  // codex_begin_turn.
  if (type == "reasoning" || type == "userMessage" || type == "hookPrompt") return std::nullopt;
  // Any other type still leaves a visible placeholder item with an empty body.
  return ItemView{fmt::format("Codex activity · {}", type), ""};
}

std::optional<int64_t> exit_code_of(const json& item) {
  const json* code = json_at(item, {"exitCode"});
  if (code == nullptr || !code->is_number_integer()) return std::nullopt;
  if (code->is_number_unsigned()) {
    const uint64_t u = code->get<uint64_t>();
    // Unsigned codes above INT64_MAX count as no code rather than wrapping to a negative number.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return code->get<int64_t>();
}

Status item_event(CodexTurnState& s, const json& params, bool completed) {
  const json item = json_or_null(params, {"item"});
  const std::string type = json_string_or_empty(item, {"type"});
  auto view = item_view(item, type);
  if (!view) return ok_status();
  std::string status = "running";
  // A completed item takes its own status when it gives one, else "completed"; a failed command
  // with exit code 1 then shows "failed · exit 1".
  if (completed) status = json_optional_string(item, {"status"}).value_or("completed");
  if (auto code = exit_code_of(item)) status = fmt::format("{} · exit {}", status, *code);
  // Title and text are redacted before they enter the conversation history.
  ConversationItem out{item_id(s.conversation, json_string_or_empty(item, {"id"})), type,
                       redact_output_env_secrets(view->title), redact_output_env_secrets(view->text),
                       std::move(status)};
  QH_TRY_STATUS(conversation_upsert_item(s.conversation, out));
  s.streamed.forget(out.id);
  return ok_status();
}

Status delta_event(CodexTurnState& s, const json& params, bool agent_message) {
  // Deltas name only the item, so its kind and title come from which delta method arrived.
  ConversationItem fresh{item_id(s.conversation, json_string_or_empty(params, {"itemId"})),
                         agent_message ? "agentMessage" : "commandExecution", agent_message ? "Codex" : "Command", "",
                         "running"};
  return s.streamed.append(s.conversation, std::move(fresh), json_string_or_empty(params, {"delta"}));
}

// Both the shown list and the map used for answers are emptied, so a late answer gets "This
// request is no longer active".
void end_turn_requests(CodexTurnState& s) {
  s.conversation.pending.clear();
  s.open_requests.clear();
}

Status notification(CodexTurnState& s, const std::string& method, const json& params) {
  Conversation& c = s.conversation;
  auto thread = json_optional_string(params, {"threadId"});
  // Once a thread is known, only notifications naming it pass; before that, only notifications
  // naming no thread pass. All others are ignored.
  if (thread ? (!c.thread_id || *c.thread_id != *thread) : c.thread_id.has_value()) return ok_status();
  if (method == "turn/started") {
    auto turn_id = json_optional_string(params, {"turn", "id"});
    if (!turn_id) return ok_status();
    if (!valid_turn_id(*turn_id)) return AppError("Invalid Codex turn ID");
    // A turn/started that arrives before the turn/start reply fixes the turn id early;
    // turn_confirmed then checks the reply against it.
    if (!c.provider_turn_id && s.phase == CodexPhase::TurnRequested) c.provider_turn_id = *turn_id;
    return ok_status();
  }
  auto turn_id = json_optional_string(params, {"turnId"});
  if (!turn_id) turn_id = json_optional_string(params, {"turn", "id"});
  // Every later method needs the confirmed turn id, given as turnId or turn.id; events of other
  // turns are ignored.
  if (!c.provider_turn_id || !turn_id || *turn_id != *c.provider_turn_id) return ok_status();

  if (method == "turn/plan/updated") {
    // The plan item has one fixed id per turn, so each update replaces the previous plan.
    json body{{"explanation", json_or_null(params, {"explanation"})}, {"steps", json_or_null(params, {"plan"})}};
    return conversation_upsert_item(
        c, ConversationItem{item_id(c, "plan"), "plan", "Plan", redact_output_env_secrets(json_compact(body)),
                            "updated"});
  }
  if (method == "item/agentMessage/delta") return delta_event(s, params, true);
  if (method == "item/commandExecution/outputDelta") return delta_event(s, params, false);
  if (method == "error") {
    auto text = json_optional_string(params, {"error", "message"});
    c.error = text ? redact_output_env_secrets(*text) : std::string("Codex reported an error");
    const json* retry = json_at(params, {"willRetry"});
    // Only an explicit willRetry of true keeps the turn alive; a missing or non-boolean value
    // fails it.
    if (retry == nullptr || !retry->is_boolean() || !retry->get<bool>()) {
      c.status = "failed";
      end_turn_requests(s);
    }
    return ok_status();
  }
  if (method == "item/started") return item_event(s, params, false);
  if (method == "item/completed") return item_event(s, params, true);
  if (method == "turn/completed") {
    const std::string status = json_string_or_empty(params, {"turn", "status"});
    // Any status other than interrupted or completed, including a missing one, maps to failed.
    c.status = (status == "interrupted" || status == "completed") ? status : "failed";
    auto text = json_optional_string(params, {"turn", "error", "message"});
    if (text) {
      c.error = redact_output_env_secrets(*text);
    } else {
      // A clean completion clears an error left by an earlier error notification that was retried.
      c.error.reset();
    }
    end_turn_requests(s);
  }
  return ok_status();
}

// --- app-server requests --------------------------------------------------------

bool valid_request_id(const json& id) {
  if (id.is_string()) {
    const size_t n = id.get_ref<const std::string&>().size();
    // String ids of 1 to 256 bytes and any integer are accepted; null, floats and other types are
    // refused.
    return n >= 1 && n <= 256;
  }
  return id.is_number_integer();
}

bool request_belongs_to_turn(const Conversation& c, const json& params) {
  auto thread = json_optional_string(params, {"threadId"});
  // A request must name the conversation's thread and its confirmed turn, and the turn must still
  // be active.
  if (c.thread_id ? (!thread || *thread != *c.thread_id) : thread.has_value()) return false;
  auto turn = json_optional_string(params, {"turnId"});
  if (!c.provider_turn_id || !turn || *turn != *c.provider_turn_id) return false;
  return conversation_status_is_active(c.status);
}

Status add_notice(CodexTurnState& s, std::string title, std::string text) {
  // Notices get random ids, so each one is a new item and counts toward the item limit.
  return conversation_upsert_item(s.conversation,
                                  ConversationItem{uuid_v4(), "notice", std::move(title), std::move(text), "declined"});
}

Result<json> questions_detail(const json& params) {
  const json* questions = json_at(params, {"questions"});
  if (questions == nullptr || !questions->is_array()) return AppError("Codex supplied invalid questions");
  // The checks require 1 to 10 questions, each with a non-empty, unique id and a string question;
  // the array is then passed on as given.
  if (questions->empty() || questions->size() > 10) return AppError("Codex supplied too many questions");
  std::vector<std::string> ids;
  for (const json& q : *questions) {
    auto id = json_optional_string(q, {"id"});
    const json* text = json_at(q, {"question"});
    if (!id || id->empty() || text == nullptr || !text->is_string()) {
      return AppError("Codex supplied invalid question IDs");
    }
    for (const auto& seen : ids) {
      if (seen == *id) return AppError("Codex supplied invalid question IDs");
    }
    ids.push_back(*id);
  }
  return json{{"questions", *questions}};
}

bool nonblank(const std::optional<std::string>& text) { return text && !trim(*text).empty(); }

Status make_pending(CodexTurnState& s, const json& request_id, std::string kind, json detail) {
  constexpr size_t kCodexPendingLimit = 16;
  Conversation& c = s.conversation;
  if (c.pending.size() >= kCodexPendingLimit) return AppError("Too many simultaneous Codex requests");
  // The detail is measured as compact JSON text against the review limit.
  if (json_compact(detail).size() > kReviewDetailLimit) return AppError("Codex request exceeds the review limit");
  // The user sees a fresh UUID, while the agent's own id, string or integer, is kept in
  // open_requests for the reply.
  std::string id = uuid_v4();
  s.open_requests[id] = request_id;
  c.pending.push_back(PendingRequest{std::move(id), std::move(kind), std::move(detail)});
  c.status = "waiting";
  return ok_status();
}

Status server_request(CodexTurnState& s, const std::string& method, const json& id, const json& params) {
  if (!valid_request_id(id)) return AppError("Codex supplied an invalid request ID");
  // An agent id that still awaits an answer is an error; once answered, the id may be reused.
  for (const auto& [_, open] : s.open_requests) {
    if (open == id) return AppError("Codex reused an unanswered request ID");
  }
  // Requests outside the active turn are refused with invalid params (-32602), and the turn does
  // not fail.
  if (!request_belongs_to_turn(s.conversation, params)) {
    s.outgoing.push_back(refusal(id, -32602, "Request does not belong to the active Quillhart turn"));
    return ok_status();
  }
  if (method == "item/tool/requestUserInput") {
    QH_TRY_ASSIGN(detail, questions_detail(params));
    return make_pending(s, id, "questions", std::move(detail));
  }
  if (method == "item/fileChange/requestApproval") {
    const std::string event_id = item_id(s.conversation, json_string_or_empty(params, {"itemId"}));
    // The item may still be streaming: the user reviews its redacted text as it stands now.
    if (s.streamed.has(event_id)) QH_TRY_STATUS(s.streamed.publish(s.conversation));
    const ConversationItem* item = conversation_find_item(s.conversation, event_id);
    json detail{{"reason", json_or_null(params, {"reason"})},
                {"requestedWriteRoot", json_or_null(params, {"grantRoot"})},
                {"changes", item ? json(item->text) : json()}};
    return make_pending(s, id, "file", std::move(detail));
  }
  if (method == "item/commandExecution/requestApproval") {
    const std::string action = json_optional_string(params, {"kind"}).value_or("command");
    const auto command = json_optional_string(params, {"command"});
    // A command action needs a non-blank command or network host; writeStdin needs a non-blank
    // command; any other kind counts as incomplete and is refused.
    const bool complete =
        (action == "writeStdin" && nonblank(command)) ||
        (action == "command" &&
         (nonblank(command) || nonblank(json_optional_string(params, {"networkApprovalContext", "host"}))));
    if (!complete) {
      s.outgoing.push_back(refusal(id, -32602,
                                   "Quillhart requires the concrete command, stdin content, or network host before "
                                   "it can request approval"));
      return add_notice(s, "Incomplete approval request declined",
                        "Codex did not supply the action to review. No approval was granted.");
    }
    json detail{{"command", json_or_null(params, {"command"})},
                {"cwd", json_or_null(params, {"cwd"})},
                {"reason", json_or_null(params, {"reason"})},
                {"kind", json_or_null(params, {"kind"})},
                {"network", json_or_null(params, {"networkApprovalContext"})}};
    return make_pending(s, id, "command", std::move(detail));
  }
  // Unknown methods get method not found (-32601), plus a notice naming the method.
  s.outgoing.push_back(refusal(id, -32601, "This Quillhart version does not support this interactive request"));
  return add_notice(s, "Unsupported Codex request", method);
}

}  // namespace

Result<CodexTurnState> codex_begin_turn(Conversation conversation, std::string_view prompt) {
  // Requests left over from an earlier turn are dropped, so the new turn starts with none.
  conversation.pending.clear();
  const std::string id = item_id(conversation, "request");
  // The upsert can fail on the item-count or item-size limit, which ends the turn before anything
  // is queued.
  QH_TRY_STATUS(conversation_upsert_item(
      conversation,
      ConversationItem{id, "userMessage", fmt::format("You · turn {}", conversation.turn), std::string(prompt),
                       "completed"}));
  CodexTurnState state;
  state.conversation = std::move(conversation);
  state.outgoing.push_back(request(kCodexInitializeId, "initialize",
                                   json{{"clientInfo", conversation_client_info()},
                                        {"capabilities", json{{"experimentalApi", true}}}}));
  return state;
}

Status codex_handle_message(CodexTurnState& s, const json& message) {
  // Once the status is no longer active, every message is ignored.
  if (!conversation_status_is_active(s.conversation.status)) return ok_status();
  if (!message.is_object() || message.empty()) return ok_status();
  const json* method = json_at(message, {"method"});
  if (method != nullptr) {
    if (!method->is_string()) return AppError("Invalid Codex method");
    const json params = json_or_null(message, {"params"});
    const json* id = json_at(message, {"id"});
    // A method with an id is a request that needs an answer, and one without an id is a
    // notification; a message with no method is a response.
    if (id != nullptr) return server_request(s, method->get<std::string>(), *id, params);
    return notification(s, method->get<std::string>(), params);
  }
  return handle_response(s, message);
}

Status codex_answer_request(CodexTurnState& s, const std::string& pending_id, const Answer& answer) {
  auto it = s.open_requests.find(pending_id);
  if (it == s.open_requests.end()) return AppError("This request is no longer active");
  // The map entry is removed before the reply is built, so a second answer to the same request is
  // refused.
  json request_id = std::move(it->second);
  s.open_requests.erase(it);
  json result;
  if (answer.kind == Answer::Kind::Decision) {
    result = json{{"decision", answer.accept ? "accept" : "decline"}};
  } else {
    json answers = json::object();
    // Each answer is wrapped as a one-element list, for example {"q1": {"answers": ["yes"]}}.
    for (const auto& [question, text] : answer.answers) answers[question] = json{{"answers", json::array({text})}};
    result = json{{"answers", std::move(answers)}};
  }
  s.outgoing.push_back(json{{"id", std::move(request_id)}, {"result", std::move(result)}});
  // conversation_resolve_pending returns the status to running once no request is left.
  conversation_resolve_pending(s.conversation, pending_id);
  return ok_status();
}

void codex_queue_interrupt(CodexTurnState& s) {
  const Conversation& c = s.conversation;
  // Without both a thread id and a turn id, nothing is queued.
  if (!c.thread_id || !c.provider_turn_id) return;
  s.outgoing.push_back(
      request(kCodexInterruptId, "turn/interrupt", json{{"threadId", *c.thread_id}, {"turnId", *c.provider_turn_id}}));
}

Status codex_publish_items(CodexTurnState& s) { return s.streamed.publish(s.conversation); }

json codex_sanitize_json(const json& v) {
  static constexpr std::array<std::string_view, 6> kBinaryMembers = {"blob",      "imageUrl",  "audioUrl",
                                                                     "image_url", "audio_url", "encrypted_content"};
  if (v.is_string()) {
    // Data URLs are replaced anywhere in the tree, and members named in the binary list are
    // replaced whatever their value.
    return v.get_ref<const std::string&>().starts_with("data:") ? json("[binary content omitted]") : v;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(codex_sanitize_json(e));
    return out;
  }
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [k, e] : v.items()) {
      bool binary = false;
      for (std::string_view name : kBinaryMembers) binary = binary || k == name;
      out[k] = binary ? json("[binary content omitted]") : codex_sanitize_json(e);
    }
    return out;
  }
  return v;
}

std::string codex_content_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Anything other than a string or an array, including null, gives empty text.
  if (!v.is_array()) return "";
  std::string out;
  bool first = true;
  for (const auto& e : v) {
    auto type = json_optional_string(e, {"type"});
    auto text = json_optional_string(e, {"text"});
    // Only parts of type inputText or input_text that have text are kept, joined by newlines:
    // parts "a", an image and "b" give "a\nb".
    if (!type || (*type != "inputText" && *type != "input_text") || !text) continue;
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

}  // namespace qh
