/*
 * Builds the status table from one clock reading, one daemon query for busy agents and one read of
 * the limit history, shared by every agent's row. The rows are then padded into columns.
 * installed_row combines the sign-in, busy, limit and latest-session lookups, and
 * status_state_text picks the STATE cell by a fixed priority. Uninstalled agents get dash cells
 * without any probing.
 */
#include "diagnostics/status_command.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <ostream>

#include <fmt/format.h>

#include "adapters/agent_kind.h"
#include "adapters/install/agent_install.h"
#include "adapters/install/sign_in.h"
#include "adapters/latest_session.h"
#include "core/local_time.h"
#include "core/text.h"
#include "daemon/protocol/daemon_paths.h"
#include "diagnostics/age_text.h"
#include "diagnostics/busy_agents.h"
#include "limits/latest_limit.h"
#include "logging/logging.h"

namespace qh {

namespace {

constexpr size_t kShownIdChars = 12;

uint64_t now_unix_seconds() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before the epoch gives a negative count, which is clamped to 0 instead of being
  // wrapped by the unsigned cast.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

std::string local_hh_mm(uint64_t unix_secs) {
  // Values above the int64 range would turn negative in the cast, so they print "?", the same as a
  // time with no local date.
  if (unix_secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return "?";
  const auto t = local_date_time(static_cast<int64_t>(unix_secs));
  if (!t) return "?";
  return fmt::format("{:02}:{:02}", t->hour, t->minute);
}

std::string_view sign_in_mark(std::optional<bool> signed_in) {
  if (!signed_in) return "?";
  return *signed_in ? "\xE2\x9C\x93" : "\xE2\x9C\x97";
}

// Each agent's limit state from one read of the history.
struct LimitLookup {
  bool unreadable = false;
  std::vector<LimitRecord> records;

  // Unreadable history marks every agent. Otherwise the first record for the agent decides, and no
  // record leaves the default Free state with until 0.
  AgentLimitState of(AgentKind agent) const {
    if (unreadable) return {AgentLimitState::Kind::Unreadable, 0};
    for (const auto& r : records) {
      if (r.event.agent != agent) continue;
      return {AgentLimitState::Kind::Limited, limit_in_force_until(r.event)};
    }
    return {};
  }
};

LimitLookup read_limits(const std::filesystem::path& dir, uint64_t now) {
  auto records = latest_limit_per_agent(dir, now);
  if (!records.ok()) {
    log_record(LogLevel::Debug, "status: limit history unreadable: " + records.error().to_string());
    // The failure is only logged. The flag makes every installed agent's STATE read "limited
    // (history unreadable)" unless the agent is not signed in.
    return LimitLookup{true, {}};
  }
  return LimitLookup{false, std::move(records).value()};
}

StatusRow not_installed_row(AgentKind agent) {
  return {std::string(agent_kind_name(agent)), std::string(kEmDash), "not installed", "not installed",
          std::string(kEmDash)};
}

StatusRow installed_row(AgentKind agent, const AgentInstall& install, const std::filesystem::path& dir,
                        const LimitLookup& limits, const std::vector<AgentKind>& busy, const SessionTime& now) {
  const SignInStatus sign_in = check_agent_sign_in(agent, install);
  const bool is_busy = std::find(busy.begin(), busy.end(), agent) != busy.end();
  const auto session = find_latest_native_session(agent, install, dir);
  return {std::string(agent_kind_name(agent)), escape_control_chars(install.version),
          fmt::format("{} {}", sign_in_mark(sign_in.state), escape_control_chars(sign_in.detail)),
          status_state_text(sign_in.state, limits.of(agent), is_busy),
          session ? status_session_cell(*session, now) : std::string("none")};
}

}  // namespace

std::string status_state_text(std::optional<bool> signed_in, const AgentLimitState& limit, bool busy) {
  // Comparing the optional with false matches only a known failed sign-in, so nullopt falls
  // through like a signed-in agent. "not authed" therefore outranks limited, and limited outranks
  // busy.
  if (signed_in == false) return "not authed";
  if (limit.kind == AgentLimitState::Kind::Limited) return "limited until " + local_hh_mm(limit.until_unix);
  if (limit.kind == AgentLimitState::Kind::Unreadable) return "limited (history unreadable)";
  if (busy) return "busy";
  return "ready";
}

std::string status_session_cell(const SessionRef& session, const SessionTime& now) {
  const std::string id = escape_control_chars(session.id);
  // The id is escaped before it is cut, so the 12 count escaped characters; the ellipsis is added
  // even when the id is shorter.
  return fmt::format("{}{} {}", str_take_chars(id, kShownIdChars), kEllipsis, format_age_ago(session.updated_at, now));
}

StatusRow status_header_row() { return {"AGENT", "VERSION", "AUTH", "STATE", "LATEST SESSION (this dir)"}; }

std::string render_status_table(const std::vector<StatusRow>& rows) {
  std::array<size_t, 5> widths{};
  for (const auto& row : rows) {
    // Widths are byte counts, while the padding below counts UTF-8 characters. A column whose
    // longest cell has 5 bytes in 3 characters is 5 wide, so a 2-character ASCII cell gets 3
    // blanks and that 3-character cell gets 2.
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      if (c > 0) out += "  ";
      out += row[c];
      const size_t chars = utf8_char_count(row[c]);
      if (chars < widths[c]) out.append(widths[c] - chars, ' ');
    }
    out += '\n';
  }
  return out;
}

Status status_command_run(const AgentStatusArgs&, CommandContext& ctx) {
  const uint64_t now = now_unix_seconds();
  const SessionTime now_time = session_time_now();
  const std::vector<AgentKind> busy = daemon_busy_agents(daemon_paths_in(ctx.data_home), ctx.cwd);
  const LimitLookup limits = read_limits(ctx.cwd, now);

  std::vector<StatusRow> rows{status_header_row()};
  for (AgentKind agent : kAllAgents) {
    const auto install = locate_agent_install(ctx.data_home, agent);
    rows.push_back(install ? installed_row(agent, *install, ctx.cwd, limits, busy, now_time) : not_installed_row(agent));
  }
  ctx.out << render_status_table(rows);
  return ok_status();
}

}  // namespace qh
