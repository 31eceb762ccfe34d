#pragma once
// A conversation turn through an Agent Client Protocol adapter: a program
// that speaks JSON-RPC 2.0, one message per line, on its standard streams
// and drives the agent itself. Every message is handled as it arrives (the
// prompt's response among them), every wait is bounded so the stop flag,
// the cancellation mark, the time limit and stored answers are checked at
// least every 150 ms, and the adapter leads a process group that is killed
// whole when the turn ends.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "conversations/conversation.h"
#include "conversations/streamed_text.h"
#include "conversations/transport/agent_process.h"
#include "core/unique_fd.h"
#include "process_group/child_process.h"

namespace qh {

class ChildCommand;

inline constexpr size_t kAcpMessageLimit = 2097152;
inline constexpr std::chrono::milliseconds kAcpReadBound{150};

// The adapter program: QUILLHART_CLAUDE_ACP_COMMAND when set, else
// QUILLHART_ACP_COMMAND when set, else "claude-code-acp".
std::string acp_adapter_program();

struct AcpConnection {
  explicit AcpConnection(ChildProcess c) : child(std::move(c)) {}

  // Waiting permission requests: pending id and the adapter's request id.
  std::vector<std::pair<std::string, nlohmann::json>> permissions;
  // Permission requests seen this turn; numbers the next one's id.
  int64_t permission_count = 0;
  std::optional<std::string> session_id;
  int64_t next_id = 1;
  // Requests sent and not yet answered: id and method.
  std::map<int64_t, std::string> awaiting;
  std::string prompt;
  StreamedTexts streamed;

  ChildProcess child;
  UniqueFd in;
  UniqueFd out;
  UniqueFd err;
  std::string input;     // serialized messages not yet written
  std::string output;    // bytes read that do not yet end a line
  bool out_eof = false;
  bool err_eof = false;
  bool closed = false;
};

// Starts the adapter in the worktree with piped streams as the leader of a
// new process group. Errors: "Could not start ACP adapter" (with the
// system error), "ACP adapter has no stdin", "ACP adapter has no stdout".
Result<AcpConnection> acp_spawn_adapter(ChildCommand& command, const std::string& worktree);

// Queues `initialize`; the session and the prompt follow as the adapter
// answers, inside the turn cycle.
Status acp_start_turn(AcpConnection& conn, Conversation& c, std::string_view prompt);

// The turn cycle, until the status is final: "completed" (a stopReason in
// the prompt's response, or a completion update), "cancelled" (stop flag or
// a stale turn) or "timedOut" (30 minutes). Saves at most every 150 ms and
// writes the streamed texts into the items before it returns.
Status acp_run_turn_loop(AcpConnection& conn, Conversation& c, const std::atomic<bool>& stop,
                         TurnStoreContext& store, const TurnClock& clock = {});

// Applies one message from the adapter. Messages after a final status are
// ignored.
Status acp_handle_message(AcpConnection& conn, Conversation& c, const nlohmann::json& message);

// {"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":...}}.
nlohmann::json acp_cancel_notification(const std::string& session_id);

// Kills the adapter's whole process group and reaps it; closes the streams.
void acp_connection_close(AcpConnection& conn);

}  // namespace qh
