/*
 * Runs each `steer` subcommand. steer_command_run dispatches to one run_* function. Send, deliver,
 * reorder, and ls given a session connect to the daemon through link_session, which turns the
 * typed session into the scoped identity that queue items are filed under. Every queue change
 * takes the workspace lock, loads, edits the vector and saves while the lock is held. Delivery
 * saves the item as Sending before writing to the session, so an interrupted run is found later by
 * steering_queue_load and turned into Uncertain.
 */
#include "steering/steer_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <ostream>

#include "checkpoint/checkpoint.h"
#include "core/clock.h"
#include "core/overload.h"
#include "core/paths.h"
#include "core/text.h"
#include "daemon/protocol/daemon_paths.h"
#include "daemon/protocol/session_prefix.h"
#include "steering/steering_queue.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// Stored as the error of a message marked Failed because its session's agent was not running;
// result_line prints it.
constexpr std::string_view kNotRunning = "Agent is not running; resume this exact conversation before sending";

// A text from the queue file as the terminal may show it: a hand-edited
// file could hold control characters, which are then shown escaped.
std::string shown_text(std::string_view text) {
  // Text that passes the same check enqueue and edit apply is printed as is; anything else, such
  // as over-long or control-laden text from a hand-edited file, is escaped.
  if (validate_steering_text(text).ok()) return std::string(text);
  return escape_control_chars(text);
}

// One line per delivery outcome: the escaped id, the state's title and, when the item holds an
// error, a separator and the escaped error.
std::string result_line(const SteeringItem& item) {
  std::string line = fmt::format("{}: {}", escape_control_chars(item.id), delivery_state_title(item.state));
  if (item.error) line += " \xE2\x80\x94 " + escape_control_chars(*item.error);
  return line + "\n";
}

// Returns a pointer into `items` that stays usable only until the vector changes. A null identity
// matches the id in any session, as edit needs. Deliver passes its session's identity, so an id
// belonging to another session counts as not found.
SteeringItem* find_item(std::vector<SteeringItem>& items, std::string_view id, const std::string* identity) {
  for (SteeringItem& item : items) {
    if (item.id == id && (!identity || item.session == *identity)) return &item;
  }
  return nullptr;
}

// Queued and Failed are the only states in which a message may be edited, reordered, marked not
// running, or sent without the retry flag.
bool editable(DeliveryState s) { return s == DeliveryState::Queued || s == DeliveryState::Failed; }

// Connects to the running daemon (never starts one), finds the session the
// user named (its full id or a unique prefix, as `daemon ls` shows it) and
// resolves the session's scoped identity.
struct SessionLink {
  // Left connected so later calls in the same command reuse it.
  DaemonClient client;
  // The full id, even when the user typed a prefix.
  std::string session_id;
  // The value queue items carry in `session` and are filtered by.
  std::string identity;
};

// Each step needs the one before it, and any failure returns before the queue is touched.
Result<SessionLink> link_session(CommandContext& ctx, std::string_view session) {
  QH_TRY_ASSIGN(client, daemon_connect(daemon_paths_in(ctx.data_home)));
  QH_TRY_ASSIGN(session_id, daemon_resolve_session_prefix(client, session));
  QH_TRY_ASSIGN(identity, steer_session_identity(client, ctx.cwd, session_id));
  return SessionLink{std::move(client), std::move(session_id), std::move(identity)};
}

Status run_send(const SteerCommand::Send& c, CommandContext& ctx) {
  // Loading the whole queue first makes a corrupt or oversized queue fail before the daemon is
  // contacted.
  QH_TRY_STATUS(steering_queue_list(ctx.cwd, std::nullopt));
  QH_TRY_ASSIGN(link, link_session(ctx, c.session));
  QH_TRY_ASSIGN(item, steering_enqueue_message(ctx.cwd, link.identity, c.text));
  ctx.out << fmt::format("queued {} for daemon session {}; use quillhart steer deliver {} {} at the agent prompt\n",
                         item.id, c.session, c.session, item.id);
  return ok_status();
}

// Only a listed session in the Running state counts. An id missing from the list gives false, so
// deliver marks the message Failed instead of failing outright.
Result<bool> agent_running(DaemonClient& client, std::string_view session) {
  QH_TRY_ASSIGN(sessions, daemon_list_sessions(client));
  for (const SessionInfo& s : sessions) {
    if (s.id == session && s.state.kind == SessionState::Kind::Running) return true;
  }
  return false;
}

// The delivery proper, with the lock held from the save that marks the item
// sending to the save of the outcome.
Result<SteeringItem> deliver_running(DaemonClient& client, const fs::path& workspace, const SteerCommand::Deliver& c,
                                     const std::string& session_id, const std::string& identity) {
  // The lock stays held across the daemon send and is released only when this function returns.
  QH_TRY_ASSIGN(lock, steering_queue_lock(workspace));
  QH_TRY_ASSIGN(items, steering_queue_load(lock));
  SteeringItem* item = find_item(items, c.id, &identity);
  if (!item) return AppError("Message does not belong to this session");
  // Sent is never resent. Uncertain is resent only with retry_uncertain.
  const bool may_send = editable(item->state) || (item->state == DeliveryState::Uncertain && c.retry_uncertain);
  if (!may_send) {
    return AppError(
        "Message was already sent or delivery is uncertain; check the conversation before explicitly retrying");
  }
  // The queue file may have been edited by hand, so the text is checked again before any bytes are
  // written.
  QH_TRY_STATUS(validate_steering_text(item->text));
  item->state = DeliveryState::Sending;
  // The counter saturates instead of wrapping to zero.
  if (item->attempts < std::numeric_limits<uint32_t>::max()) ++item->attempts;
  item->error.reset();
  // This save comes before the send. If the process stops during the send, the file still says
  // Sending, and the next load records it as Uncertain rather than leaving it sendable again.
  QH_TRY_STATUS(steering_queue_save(lock, items));
  Status sent = daemon_send_input_timed(client, session_id, steering_paste_bytes(item->text));
  if (sent.ok()) {
    item->state = DeliveryState::Sent;
    item->sent_at = unix_now_secs();
  } else {
    // A failed send is recorded as Uncertain, not Failed, so sending it again needs the explicit
    // retry flag.
    item->state = DeliveryState::Uncertain;
    item->error = sent.error().to_string();
  }
  QH_TRY_STATUS(steering_queue_save(lock, items));
  return *item;
}

// Runs when the agent is not running. It writes nothing to the session and only marks an editable
// message Failed with kNotRunning, so a later deliver may send it without the retry flag.
Result<SteeringItem> mark_not_running(const fs::path& workspace, const SteerCommand::Deliver& c,
                                      const std::string& identity) {
  QH_TRY_ASSIGN(lock, steering_queue_lock(workspace));
  QH_TRY_ASSIGN(items, steering_queue_load(lock));
  SteeringItem* item = find_item(items, c.id, &identity);
  if (!item) return AppError("Message does not belong to this session");
  if (!editable(item->state)) return AppError("A sent or uncertain delivery cannot be marked unsent");
  item->state = DeliveryState::Failed;
  item->error = std::string(kNotRunning);
  QH_TRY_STATUS(steering_queue_save(lock, items));
  return *item;
}

// Prints the outcome line before judging it. Any final state other than Sent, including the
// not-running path, ends in an error after the persisted state has been shown.
Status run_deliver(const SteerCommand::Deliver& c, CommandContext& ctx) {
  QH_TRY_ASSIGN(link, link_session(ctx, c.session));
  QH_TRY_ASSIGN(running, agent_running(link.client, link.session_id));
  // Whether the agent is running is read from the daemon before the queue lock is taken.
  auto item = running ? deliver_running(link.client, ctx.cwd, c, link.session_id, link.identity)
                      : mark_not_running(ctx.cwd, c, link.identity);
  if (!item.ok()) return std::move(item).error();
  ctx.out << result_line(*item);
  if (item->state != DeliveryState::Sent) {
    return AppError("Delivery was not acknowledged; inspect its persisted status before retrying");
  }
  return ok_status();
}

// With no session, no daemon connection is made and every session's items are listed; naming a
// session requires the daemon to resolve its identity.
Status run_ls(const SteerCommand::Ls& c, CommandContext& ctx) {
  std::optional<std::string> identity;
  if (c.session) {
    QH_TRY_ASSIGN(link, link_session(ctx, *c.session));
    identity = std::move(link.identity);
  }
  QH_TRY_ASSIGN(items, steering_queue_list(ctx.cwd, identity));
  for (const SteeringItem& item : items) {
    // Columns are the queue time to the minute, id, state title, session identity and message
    // text, with file text escaped before it reaches the terminal.
    ctx.out << fmt::format("{}  {}  {}  {}: {}\n", utc_minute_text(item.queued_at), escape_control_chars(item.id),
                           delivery_state_title(item.state), escape_control_chars(item.session),
                           shown_text(item.text));
  }
  return ok_status();
}

// Matches by id alone, in any session and any state, and needs no daemon. An unknown id prints a
// note and still succeeds.
Status run_cancel(const SteerCommand::Cancel& c, CommandContext& ctx) {
  QH_TRY_ASSIGN(lock, steering_queue_lock(ctx.cwd));
  QH_TRY_ASSIGN(items, steering_queue_load(lock));
  auto it = std::find_if(items.begin(), items.end(), [&](const SteeringItem& i) { return i.id == c.id; });
  if (it == items.end()) {
    lock.release();
    ctx.out << "no queued message with id " << escape_control_chars(c.id) << "\n";
    return ok_status();
  }
  items.erase(it);
  QH_TRY_STATUS(steering_queue_save(lock, items));
  lock.release();
  ctx.out << "cancelled " << c.id << "\n";
  return ok_status();
}

// Looks the id up in any session. The message must still be editable, and the new text is
// validated before anything is saved; an unknown id prints a note and succeeds.
Status run_edit(const SteerCommand::Edit& c, CommandContext& ctx) {
  QH_TRY_ASSIGN(lock, steering_queue_lock(ctx.cwd));
  QH_TRY_ASSIGN(items, steering_queue_load(lock));
  SteeringItem* item = find_item(items, c.id, nullptr);
  if (!item) {
    lock.release();
    ctx.out << "no queued message with id " << escape_control_chars(c.id) << "\n";
    return ok_status();
  }
  if (!editable(item->state)) return AppError("Only queued or failed messages can be edited");
  QH_TRY_STATUS(validate_steering_text(c.text));
  item->text = c.text;
  QH_TRY_STATUS(steering_queue_save(lock, items));
  lock.release();
  ctx.out << "updated " << c.id << "\n";
  return ok_status();
}

Status run_reorder(const SteerCommand::Reorder& c, CommandContext& ctx) {
  // Checks that the queue loads before the daemon is contacted, as send does.
  QH_TRY_STATUS(steering_queue_list(ctx.cwd, std::nullopt));
  QH_TRY_ASSIGN(link, link_session(ctx, c.session));
  QH_TRY_ASSIGN(lock, steering_queue_lock(ctx.cwd));
  QH_TRY_ASSIGN(items, steering_queue_load(lock));
  // File positions of this session's editable items, in file order. Sent or uncertain items and
  // other sessions' items keep their slots untouched.
  std::vector<size_t> positions;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].session == link.identity && editable(items[i].state)) positions.push_back(i);
  }
  // A sent or uncertain message of the session is reported as not found, not refused.
  auto found = std::find_if(positions.begin(), positions.end(), [&](size_t p) { return items[p].id == c.id; });
  if (found == positions.end()) {
    lock.release();
    ctx.out << fmt::format("no queued message with id {} in session {}\n", escape_control_chars(c.id),
                           escape_control_chars(c.session));
    return ok_status();
  }
  std::vector<SteeringItem> sequence;
  for (size_t p : positions) sequence.push_back(items[p]);
  const size_t from = static_cast<size_t>(found - positions.begin());
  SteeringItem moved = std::move(sequence[from]);
  sequence.erase(sequence.begin() + static_cast<std::ptrdiff_t>(from));
  // An index past the end places the message last. Example: this session's editable items A, B, C
  // sit at file slots 0, 2, 5. Moving C to index 0 gives sequence [C, A, B], written back as slot
  // 0 C, slot 2 A, slot 5 B; index 7 is clamped to 2 and puts C last.
  const size_t to = c.index > sequence.size() ? sequence.size() : static_cast<size_t>(c.index);
  sequence.insert(sequence.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
  for (size_t k = 0; k < positions.size(); ++k) items[positions[k]] = std::move(sequence[k]);
  QH_TRY_STATUS(steering_queue_save(lock, items));
  lock.release();
  ctx.out << fmt::format("moved {} to position {} in session {}\n", c.id, c.index, c.session);
  return ok_status();
}

}  // namespace

Result<std::string> steer_session_identity(DaemonClient& client, const fs::path& workspace,
                                           std::string_view session_id) {
  QH_TRY_ASSIGN(binding, daemon_resolve_binding(client, session_id));
  QH_TRY_ASSIGN(valid, validate_provider_binding(binding));
  // Both directories are made absolute (the workspace with its tilde expanded) and compared
  // component by component.
  if (!paths_equal_by_components(resolve_absolute_path(valid.cwd), expand_tilde_absolute_path(workspace))) {
    return AppError("Session belongs to another workspace");
  }
  // Only an exact origin carries the agent's own session id that the checkpoint identity is built
  // from.
  const auto* exact = std::get_if<ExactOrigin>(&valid.origin);
  if (!exact) {
    return AppError(
        "Native conversation identity is not available yet; send its first prompt before queueing follow-ups");
  }
  return checkpoint_identity_for_session(workspace, valid.agent, exact->session.id);
}

std::string steering_paste_bytes(std::string_view text) {
  // The text goes in unchanged; deliver_running validates it first, so it holds no control code
  // other than tab and line feed.
  std::string bytes = "\x1b[200~";
  bytes += text;
  bytes += "\x1b[201~\r";
  return bytes;
}

Status steer_command_run(const SteerCommand& command, CommandContext& ctx) {
  // std::visit requires a handler for every alternative of the variant, so a new subcommand type
  // will not compile until it gets one here.
  return std::visit(Overload{
                        [&](const SteerCommand::Send& c) { return run_send(c, ctx); },
                        [&](const SteerCommand::Deliver& c) { return run_deliver(c, ctx); },
                        [&](const SteerCommand::Ls& c) { return run_ls(c, ctx); },
                        [&](const SteerCommand::Cancel& c) { return run_cancel(c, ctx); },
                        [&](const SteerCommand::Edit& c) { return run_edit(c, ctx); },
                        [&](const SteerCommand::Reorder& c) { return run_reorder(c, ctx); },
                    },
                    command.value);
}

}  // namespace qh
