/*
 * Runs the guard step. cost_guard_check skips usage with no tokens, prices the rest and records it
 * in the ledger, then asks cost_cap_decide whether a cap is reached. A reached cap, an unknown
 * price or a failed ledger write each lead to a SIGSTOP through cost_guard_pause_session. That
 * function then saves a PausedSession record holding the pid, owner, command and time; cost-cap
 * resume checks these fields before it sends SIGCONT. Whether the signal arrived is found by
 * searching the notice text for "could not deliver".
 */
#include "cost_cap/cost_guard.h"

#include <fmt/format.h>

#include <cmath>

#include "core/clock.h"
#include "core/text.h"
#include "cost_cap/cost_cap_config.h"
#include "cost_cap/cost_ledger.h"
#include "cost_cap/model_prices.h"
#include "cost_cap/paused_sessions.h"
#include "cost_cap/process_probe.h"
#include "logging/logging.h"

namespace qh {

namespace {

bool no_tokens(const SessionTokenUsage& u) {
  return u.input_tokens == 0 && u.output_tokens == 0 && u.cache_read_tokens == 0 && u.cache_creation_tokens == 0;
}

// The record needs both the owner and the command, because resume compares them to tell a reused
// pid from the paused process. Without them no record is saved, and a failed save is only logged:
// the pause itself stands.
void record_pause(const std::filesystem::path& workspace, std::string_view session_id, uint32_t pid) {
  const ProcessProbe probe = probe_process(pid);
  if (!probe.uid || !probe.command) {
    log_record(LogLevel::Debug, fmt::format("paused process {} could not be identified; no pause record", pid));
    return;
  }
  auto records = paused_sessions_load(workspace);
  // Any earlier record of the same session is replaced, so this leaves at most one record per
  // session id.
  std::erase_if(records, [&](const PausedSession& r) { return r.session_id == session_id; });
  records.push_back(PausedSession{std::string(session_id), pid, *probe.uid, *probe.command, unix_now_secs()});
  Status saved = paused_sessions_save(workspace, records);
  if (!saved.ok()) log_record(LogLevel::Debug, "could not save the pause record: " + saved.error().to_string());
}

}  // namespace

std::string cost_guard_pause_session(const std::filesystem::path& workspace, std::string_view session_id,
                                     const CapDecision& decision, uint32_t pid) {
  const std::string stop = format_cost_cap_stop_message(decision);
  // The signal goes out before anything is recorded; if it fails, no pause record is written and
  // the notice carries the reason.
  Status sent = send_sigstop(pid);
  if (!sent.ok()) return fmt::format("{} (could not deliver the pause signal: {})", stop, sent.error().to_string());
  record_pause(workspace, session_id, pid);
  return fmt::format("{} {}", stop, kCostGuardResumeHint);
}

GuardNotice cost_guard_fail_closed(const std::filesystem::path& data_home, const std::filesystem::path& workspace,
                                   std::string_view session_id, std::string_view reason, uint32_t pid) {
  const CapConfig caps = cost_cap_config_load(cost_cap_config_path(data_home)).caps;
  // The spend is unknown, so both costs are NaN and the decision is attributed to the session cap
  // from the config.
  const CapDecision unknown{std::nan(""), std::nan(""), caps.session_cap_usd, CapKind::SessionCap};
  // The returned text is used only to learn whether the signal was delivered; the notice gets its
  // own text built from the reason.
  const std::string paused = cost_guard_pause_session(workspace, session_id, unknown, pid);
  GuardNotice notice;
  notice.session_id = std::string(session_id);
  notice.text = fmt::format("cost guard cannot record spend, run paused: {}. {}", reason, kCostGuardResumeHint);
  notice.fail_closed = true;
  notice.delivered = paused.find("could not deliver") == std::string::npos;
  return notice;
}

std::optional<GuardNotice> cost_guard_check(const std::filesystem::path& data_home,
                                            const std::filesystem::path& workspace, std::string_view session_id,
                                            const SessionTokenUsage& usage, uint32_t pid) {
  // Returns before the config is read, any price is looked up or the ledger is touched.
  if (no_tokens(usage)) return std::nullopt;
  const CapConfig caps = cost_cap_config_load(cost_cap_config_path(data_home)).caps;
  // Usage with no model name has no price, and that fails closed like an unknown model.
  const std::optional<ModelPrice> price = usage.model ? price_for_model(data_home, *usage.model) : std::nullopt;
  if (!price) {
    const std::string model = usage.model ? escape_control_chars(*usage.model) : std::string("(unknown)");
    return cost_guard_fail_closed(data_home, workspace, session_id, fmt::format("no price known for model {}", model),
                                  pid);
  }
  const double cost = cost_for_usage(*price, usage);
  // On success, day is the workspace's total for today including this record.
  auto day = cost_record_spend(workspace, session_id, cost);
  if (!day.ok()) return cost_guard_fail_closed(data_home, workspace, session_id, day.error().to_string(), pid);
  const auto decision = cost_cap_decide(cost, *day, caps);
  if (!decision) return std::nullopt;
  GuardNotice notice;
  notice.session_id = std::string(session_id);
  notice.text = cost_guard_pause_session(workspace, session_id, *decision, pid);
  // Only a cap stop sets the cost; fail-closed notices leave it empty.
  notice.cost = cost;
  notice.delivered = notice.text.find("could not deliver") == std::string::npos;
  return notice;
}

}  // namespace qh
