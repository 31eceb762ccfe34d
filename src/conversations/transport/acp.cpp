/*
 * Drives one conversation turn against an ACP adapter over line-delimited JSON-RPC. acp_start_turn
 * queues initialize, and each response chains the next request through handle_response:
 * initialize, then session/new or session/load, then session/prompt. Notifications and permission
 * requests change the conversation as they arrive. acp_run_turn_loop cycles through checks, answer
 * delivery, saving, writing, a bounded wait and line parsing until the status is final.
 * AcpConnection carries the shared state: queued bytes, unfinished output, ids awaiting responses
 * and permissions awaiting answers.
 */
#include "conversations/transport/acp.h"

#include <fmt/format.h>

#include "redact/output_redaction.h"
#include "conversations/answers.h"
#include "conversations/conversation_store.h"
#include "conversations/json_access.h"
#include "conversations/protocol.h"
#include "core/env.h"
#include "core/text.h"
#include "json/strict_reader.h"
#include "logging/logging.h"
#include "process_group/child_command.h"
#include "process_group/pipe_reader.h"

namespace qh {

namespace {

using json = nlohmann::json;

// The least time between two saves of the turn.
constexpr std::chrono::milliseconds kSaveEvery{150};
constexpr std::chrono::seconds kAcpTurnLimit{1800};
// The longest unfinished line kept: the limit plus a line ending.
constexpr size_t kAcpLineLimit = kAcpMessageLimit + 2;

bool active(const Conversation& c) { return conversation_status_is_active(c.status); }

// An oversized message is rejected before anything is appended, so no partial message is ever
// queued. The newline is the one-message-per-line framing.
Status queue_message(AcpConnection& conn, const json& message) {
  std::string text = json_compact(message);
  if (text.size() > kAcpMessageLimit) return AppError("ACP message exceeds 2 MiB");
  conn.input += text;
  conn.input += '\n';
  return ok_status();
}

Status send_request(AcpConnection& conn, std::string method, json params) {
  // Ids start at 1 and only grow. The method is recorded only after queueing succeeds, so
  // handle_response can tell what each response answers.
  const int64_t id = conn.next_id++;
  QH_TRY_STATUS(queue_message(conn, json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method},
                                         {"params", std::move(params)}}));
  conn.awaiting.emplace(id, std::move(method));
  return ok_status();
}

// Bytes already accepted by the pipe are erased even when the write then fails, so they are never
// sent twice.
Status flush_input(AcpConnection& conn) {
  if (conn.input.empty()) return ok_status();
  size_t written = 0;
  auto result = write_nonblocking(conn.in.get(), conn.input, written);
  conn.input.erase(0, written);
  if (!result.ok()) return std::move(result).error();
  return ok_status();
}

// --- responses ------------------------------------------------------------------

Status session_established(AcpConnection& conn, Conversation& c, std::string session_id) {
  // Runs for both new and loaded sessions. The session id is stored both on the connection and as
  // the conversation's thread id, so a later turn loads it instead of creating one. It then adds
  // this turn's prompt item and asks for session/prompt.
  conn.session_id = session_id;
  c.thread_id = std::move(session_id);
  QH_TRY_STATUS(conversation_upsert_item(
      c, ConversationItem{fmt::format("{}/request", c.turn), "userMessage", fmt::format("You · turn {}", c.turn),
                          conn.prompt, "completed"}));
  // Requests left pending by an earlier turn wait for nothing here.
  c.status = conn.permissions.empty() ? "running" : "waiting";
  return send_request(conn, "session/prompt",
                      json{{"sessionId", *conn.session_id},
                           {"prompt", json::array({json{{"type", "text"}, {"text", conn.prompt}}})}});
}

Status handle_response(AcpConnection& conn, Conversation& c, const std::string& method, const json& message) {
  // Any error response ends the turn and names the request, e.g. "ACP session/new failed: unknown
  // error" when no message is given.
  if (message.contains("error")) {
    auto text = json_optional_string(message, {"error", "message"});
    return AppError(fmt::format("ACP {} failed: {}", method, text.value_or("unknown error")));
  }
  const json result = json_or_null(message, {"result"});
  // A conversation that already has a thread id resumes it with session/load. Otherwise
  // session/new starts one with the worktree as cwd, or null when there is none.
  if (method == "initialize") {
    if (c.thread_id) {
      return send_request(conn, "session/load", json{{"sessionId", *c.thread_id}, {"mcpServers", json::array()}});
    }
    return send_request(conn, "session/new",
                        json{{"cwd", c.worktree ? json(*c.worktree) : json()}, {"mcpServers", json::array()}});
  }
  if (method == "session/new") {
    auto session = json_optional_string(result, {"sessionId"});
    if (!session) return AppError("ACP did not return sessionId");
    // An accepted session id has 1 to 256 characters.
    if (session->empty() || session->size() > 256) return AppError("ACP returned an invalid sessionId");
    return session_established(conn, c, std::move(*session));
  }
  // The load response's body is not read; the stored thread id is reused as the session id.
  if (method == "session/load") return session_established(conn, c, *c.thread_id);
  // Only a prompt response carrying stopReason completes the turn. Any other response changes
  // nothing.
  if (method == "session/prompt" && result.is_object() && result.contains("stopReason")) c.status = "completed";
  return ok_status();
}

// --- requests and notifications ----------------------------------------------

Status permission_request(AcpConnection& conn, Conversation& c, const json& message) {
  // The id is kept as raw JSON so the reply echoes it whatever its type. Pending ids join the turn
  // and a per-connection counter: the second request in turn 3 is "3/permission-1".
  const json rpc_id = json_or_null(message, {"id"});
  std::string id = fmt::format("{}/permission-{}", c.turn, conn.permission_count++);
  json detail = json_or_null(message, {"params", "options"});
  if (json_compact(detail).size() > kReviewDetailLimit) {
    return AppError("ACP permission request exceeds the review limit");
  }
  // The waiting status lets the loop's deliver_answers look up a stored answer on each cycle.
  c.pending.push_back(PendingRequest{id, "command", std::move(detail)});
  c.status = "waiting";
  conn.permissions.emplace_back(std::move(id), rpc_id);
  return ok_status();
}

Status message_chunk(AcpConnection& conn, Conversation& c, const json& update) {
  auto text = json_optional_string(update, {"content", "text"});
  // Missing or empty text is skipped. Message and thought chunks share the one item
  // "<turn>/acp-message", so both stream into a single text.
  if (!text || text->empty()) return ok_status();
  return conn.streamed.append(
      c, ConversationItem{fmt::format("{}/acp-message", c.turn), "agentMessage", "Claude", "", "running"}, *text);
}

Status tool_call(AcpConnection& conn, Conversation& c, const json& update) {
  // Each tool update replaces the item whole. Its title and content bypass StreamedTexts, so they
  // are redacted here, and a missing toolCallId falls back to "tool".
  const std::string call = json_optional_string(update, {"toolCallId"}).value_or("tool");
  ConversationItem item{fmt::format("{}/{}", c.turn, call), "toolCall",
                        redact_output_env_secrets(json_optional_string(update, {"title"}).value_or("Tool")),
                        redact_output_env_secrets(json_compact(json_or_null(update, {"content"}))),
                        json_optional_string(update, {"status"}).value_or("running")};
  // Dropping any buffered text under this id keeps the next publish from overwriting the
  // replacement.
  conn.streamed.forget(item.id);
  return conversation_upsert_item(c, std::move(item));
}

Status session_update(AcpConnection& conn, Conversation& c, const json& message) {
  const json update = json_or_null(message, {"params", "update"});
  // Update kinds other than those tested below are ignored.
  const std::string kind = json_string_or_empty(update, {"sessionUpdate"});
  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") return message_chunk(conn, c, update);
  if (kind == "tool_call" || kind == "tool_call_update") return tool_call(conn, c, update);
  // A completion update ends the turn and discards its pending requests.
  if (kind == "turn_complete" || kind == "prompt_complete") {
    c.status = "completed";
    c.pending.clear();
  }
  return ok_status();
}

// --- reading --------------------------------------------------------------------

Status handle_line(AcpConnection& conn, Conversation& c, std::string_view line) {
  // Invalid UTF-8 ends the turn, unlike malformed JSON, which is only skipped below.
  if (!is_valid_utf8(line)) return AppError("ACP output is not UTF-8");
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) return ok_status();
  // The size limit is applied after the line ending is stripped.
  if (line.size() > kAcpMessageLimit) return AppError("ACP message exceeds 2 MiB");
  auto value = json_parse_strict(line);
  // Lines that fail to parse, or parse to a scalar, are skipped. Arrays pass here but are ignored
  // by acp_handle_message.
  if (!value.ok() || !(value->is_object() || value->is_array())) return ok_status();
  return acp_handle_message(conn, c, *value);
}

// Handles every complete line in hand, in arrival order, until the status
// is final; at end of output a last unfinished line counts as a line.
Status take_lines(AcpConnection& conn, Conversation& c) {
  // start marks how much has been consumed, and the prefix is erased once at the end. Lines after
  // the one that makes the status final stay unhandled.
  size_t start = 0;
  while (active(c)) {
    const size_t nl = conn.output.find('\n', start);
    if (nl == std::string::npos) break;
    const std::string_view line(conn.output.data() + start, nl - start);
    start = nl + 1;
    QH_TRY_STATUS(handle_line(conn, c, line));
  }
  conn.output.erase(0, start);
  // What remains is an unfinished line. Once it exceeds the limit plus a line ending, the turn
  // fails.
  if (conn.output.size() > kAcpLineLimit) return AppError("ACP message exceeds 2 MiB");
  // At end of output, a last line without a newline is still handled.
  if (conn.out_eof && active(c) && !conn.output.empty()) {
    std::string last = std::move(conn.output);
    conn.output.clear();
    QH_TRY_STATUS(handle_line(conn, c, last));
  }
  // An adapter that closes its output before a final status ends the turn with an error.
  if (conn.out_eof && active(c)) return AppError("ACP agent closed stdout");
  return ok_status();
}

Status read_output(AcpConnection& conn) {
  if (conn.out_eof) return ok_status();
  // The callback returns false only when the buffer has passed kAcpLineLimit with no newline in
  // it; take_lines then rejects that buffer.
  QH_TRY_ASSIGN(turn, read_pipe_turn(conn.out.get(), [&](std::string_view chunk) {
    conn.output.append(chunk);
    return conn.output.size() <= kAcpLineLimit || conn.output.find('\n') != std::string::npos;
  }));
  // Once end of output is recorded, later reads are skipped and take_lines treats the rest as the
  // last line.
  if (turn == PipeTurn::Eof) conn.out_eof = true;
  return ok_status();
}

// What the adapter writes on standard error is read and dropped, so a
// chatty adapter can never stall on a full pipe.
void drain_diagnostics(AcpConnection& conn) {
  if (conn.err_eof) return;
  auto turn = read_pipe_turn(conn.err.get(), [](std::string_view) { return true; });
  // A failed read of stderr is logged and stops further reads; it never fails the turn.
  if (!turn.ok()) {
    log_record(LogLevel::Debug, "ACP adapter diagnostics are no longer read: " + turn.error().to_string());
  }
  if (!turn.ok() || *turn == PipeTurn::Eof) conn.err_eof = true;
}

// --- the cycle -------------------------------------------------------------------

void end_turn(AcpConnection& conn, Conversation& c, const char* status) {
  // The cancel notice goes out only once a session exists. The status is set either way.
  if (conn.session_id) {
    // The adapter is killed right after; a failed notice changes nothing.
    Status sent = queue_message(conn, acp_cancel_notification(*conn.session_id));
    if (sent.ok()) sent = flush_input(conn);
    if (!sent.ok()) log_record(LogLevel::Debug, "ACP session/cancel not sent: " + sent.error().to_string());
  }
  c.status = status;
}

Status deliver_answers(AcpConnection& conn, Conversation& c, TurnStoreContext& store) {
  // Iterates over a copy because conversation_resolve_pending changes c.pending during the loop.
  const std::vector<PendingRequest> snapshot = c.pending;
  for (const auto& pending : snapshot) {
    QH_TRY_ASSIGN(answer, conversation_answer_lookup(store.store, store.conversation_id, store.turn, pending.id));
    // With no stored answer yet, the request stays pending and is looked up again next cycle.
    if (!answer) continue;
    auto it = std::find_if(conn.permissions.begin(), conn.permissions.end(),
                           [&](const auto& p) { return p.first == pending.id; });
    if (it == conn.permissions.end()) return AppError("This ACP request is no longer active");
    const json rpc_id = it->second;
    // The entry is removed before the kind check, so a question answer fails the turn instead of
    // being retried.
    conn.permissions.erase(it);
    if (answer->kind == Answer::Kind::Answers) {
      return AppError("ACP permission requests do not accept question answers");
    }
    // Accepting replies with outcome "selected" and refusing with "cancelled". The reply is
    // flushed at once.
    const char* outcome = answer->accept ? "selected" : "cancelled";
    QH_TRY_STATUS(queue_message(conn, json{{"jsonrpc", "2.0"}, {"id", rpc_id}, {"result", {{"outcome", outcome}}}}));
    QH_TRY_STATUS(flush_input(conn));
    conversation_resolve_pending(c, pending.id);
  }
  return ok_status();
}

}  // namespace

std::string acp_adapter_program() {
  // The Claude-specific variable wins over the general one.
  if (auto v = env_raw("QUILLHART_CLAUDE_ACP_COMMAND")) return *v;
  if (auto v = env_raw("QUILLHART_ACP_COMMAND")) return *v;
  return "claude-code-acp";
}

Result<AcpConnection> acp_spawn_adapter(ChildCommand& command, const std::string& worktree) {
  command.current_dir(worktree);
  command.stdin_mode(Stdio::Pipe).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
  // A new process group lets acp_connection_close kill the adapter and everything it started.
  command.grouping(ProcessGrouping::NewProcessGroup);
  auto spawned = command.spawn();
  if (!spawned.ok()) return std::move(spawned).error().context("Could not start ACP adapter");
  AcpConnection conn(std::move(spawned).value());
  conn.in = conn.child.take_stdin();
  conn.out = conn.child.take_stdout();
  conn.err = conn.child.take_stderr();
  Status ready = ok_status();
  // The checks run in order and the first failure is reported. A missing stderr is not a failure.
  if (!conn.in) {
    ready = AppError("ACP adapter has no stdin");
  } else if (!conn.out) {
    ready = AppError("ACP adapter has no stdout");
  } else if (!set_nonblocking(conn.in.get()).ok() || !set_nonblocking(conn.out.get()).ok() ||
             (conn.err && !set_nonblocking(conn.err.get()).ok())) {
    ready = AppError("Could not configure ACP adapter streams");
  }
  // With no stderr pipe, diagnostics count as finished, so drain_diagnostics never reads.
  if (!conn.err) conn.err_eof = true;
  // On failure the started child is killed and reaped before the error is returned.
  if (!ready.ok()) {
    acp_connection_close(conn);
    return std::move(ready).error();
  }
  return conn;
}

Status acp_start_turn(AcpConnection& conn, Conversation& c, std::string_view prompt) {
  // The prompt is kept until a session exists, when session_established adds it to the
  // conversation and sends it.
  conn.prompt = std::string(prompt);
  return send_request(conn, "initialize",
                      json{{"protocolVersion", 1}, {"clientCapabilities", json::object()}, {"clientInfo", conversation_client_info()}});
}

Status acp_handle_message(AcpConnection& conn, Conversation& c, const json& message) {
  // Non-objects and anything after a final status are ignored.
  if (!active(c) || !message.is_object()) return ok_status();
  const json* method = json_at(message, {"method"});
  // A method marks a request or notification; methods other than the two below are ignored.
  if (method != nullptr) {
    if (!method->is_string()) return ok_status();
    const std::string& name = method->get_ref<const std::string&>();
    if (name == "session/request_permission") return permission_request(conn, c, message);
    if (name == "session/update") return session_update(conn, c, message);
    return ok_status();
  }
  const json* id = json_at(message, {"id"});
  if (id == nullptr || !id->is_number_integer()) return ok_status();
  // Ids must fit a non-negative int64, matching the keys of awaiting. Larger unsigned or negative
  // ids are ignored.
  if (id->is_number_unsigned() ? id->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX) : id->get<int64_t>() < 0) {
    return ok_status();
  }
  auto it = conn.awaiting.find(id->get<int64_t>());
  // Ids never sent are ignored. The entry is erased before handling, so a repeated response is
  // ignored too.
  if (it == conn.awaiting.end()) return ok_status();
  const std::string request_method = std::move(it->second);
  conn.awaiting.erase(it);
  return handle_response(conn, c, request_method, message);
}

json acp_cancel_notification(const std::string& session_id) {
  return json{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", session_id}}}};
}

Status acp_run_turn_loop(AcpConnection& conn, Conversation& c, const std::atomic<bool>& stop,
                         TurnStoreContext& store, const TurnClock& clock) {
  // The 1800-second limit is measured from this clock, which tests can run ahead.
  const TurnTimePoint start = clock.now();
  std::optional<TurnTimePoint> last_save;
  // The loop runs in a lambda so the publish below happens however it ends, including errors
  // returned through QH_TRY.
  Status outcome = [&]() -> Status {
    for (;;) {
      if (!active(c)) return ok_status();
      // Stop and staleness are checked before the time limit, so a cancelled turn is never
      // reported as timed out.
      QH_TRY_ASSIGN(stale, conversation_turn_is_stale(store.store, store.conversation_id, store.turn));
      if (stop.load(std::memory_order_acquire) || stale) {
        end_turn(conn, c, "cancelled");
        return ok_status();
      }
      const TurnTimePoint now = clock.now();
      if (now - start >= kAcpTurnLimit) {
        end_turn(conn, c, "timedOut");
        return ok_status();
      }
      QH_TRY_STATUS(deliver_answers(conn, c, store));
      // The first cycle saves at once, later ones at most every 150 ms. Publishing first means the
      // saved items hold only redacted text.
      if (!last_save || now - *last_save >= kSaveEvery) {
        QH_TRY_STATUS(conn.streamed.publish(c));
        QH_TRY_STATUS(conversation_save_turn(store.store, c));
        last_save = now;
      }
      QH_TRY_STATUS(flush_input(conn));
      // Descriptors at end of output are passed as -1 so they are skipped. Stdin is watched only
      // while bytes are queued, and no wait lasts longer than kAcpReadBound.
      wait_for_pipes({conn.out_eof ? -1 : conn.out.get(), conn.err_eof ? -1 : conn.err.get()},
                     conn.input.empty() ? -1 : conn.in.get(), kAcpReadBound);
      drain_diagnostics(conn);
      QH_TRY_STATUS(read_output(conn));
      QH_TRY_STATUS(take_lines(conn, c));
    }
  }();
  // Publishing also happens after a failure. The loop's error takes precedence over a publish
  // error.
  Status published = conn.streamed.publish(c);
  if (!outcome.ok()) return outcome;
  return published;
}

void acp_connection_close(AcpConnection& conn) {
  // The closed flag makes repeat calls do nothing.
  if (conn.closed) return;
  conn.closed = true;
  // Stdin is closed before the group is killed; stdout and stderr only after it is reaped.
  conn.in.reset();
  child_kill_group_and_reap(conn.child);
  conn.out.reset();
  conn.err.reset();
}

}  // namespace qh
