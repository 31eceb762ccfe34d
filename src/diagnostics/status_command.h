#pragma once
// `quillhart status`: one table telling, per agent, whether it can be used
// here right now. Cannot fail: whatever cannot be found out is a value.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapters/session_ref.h"
#include "base/result.h"
#include "core/command_context.h"
#include "diagnostics/agent_status_args.h"

namespace qh {

// What the limit history says of one agent.
struct AgentLimitState {
  enum class Kind : uint8_t { Free, Limited, Unreadable };
  Kind kind = Kind::Free;
  uint64_t until_unix = 0;  // Limited: when it ends
};

// The STATE cell, first rule that applies: not signed in "not authed";
// limited "limited until HH:MM" (local time; "?" when the time has no date);
// unreadable history "limited (history unreadable)"; busy "busy"; else
// "ready". An unknown sign-in counts as signed in.
std::string status_state_text(std::optional<bool> signed_in, const AgentLimitState& limit, bool busy);

// The LATEST SESSION cell: the id's first 12 characters, "…", a blank and
// the age.
std::string status_session_cell(const SessionRef& session, const SessionTime& now);

using StatusRow = std::array<std::string, 5>;

// The header row: AGENT, VERSION, AUTH, STATE, LATEST SESSION (this dir).
StatusRow status_header_row();

// The table: each column as wide as its longest cell in bytes, every cell
// padded with blanks to that many characters (trailing padding kept), cells
// joined by two blanks, one line per row.
std::string render_status_table(const std::vector<StatusRow>& rows);

// Handler of `status`: prints the table of the context's directory.
Status status_command_run(const AgentStatusArgs& args, CommandContext& ctx);

}  // namespace qh
