/*
 * Prices the agent's newest session in the work directory and records that spend in the work
 * directory's ledger. It pauses the run's process with SIGSTOP when cost_cap_decide reports a
 * reached cap, or when the day's total cannot be known. A missing install, no session, a session
 * older than the run, or unreadable usage each end the check with no pause.
 */
#include "automations/runner/spending_guard.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

#include "adapters/install/agent_install.h"
#include "adapters/latest_session.h"
#include "adapters/usage/token_usage.h"
#include "cost_cap/cap_decision.h"
#include "cost_cap/cost_ledger.h"
#include "cost_cap/model_prices.h"
#include "logging/logging.h"

namespace qh {

namespace {

SpendingPause pause_process(pid_t pid, std::string stop_sentence) {
  std::optional<std::string> delivery_error;
  // A failed kill still yields a pause; the strerror text goes into the notice instead.
  if (::kill(pid, SIGSTOP) != 0) delivery_error = std::strerror(errno);
  SpendingPause out;
  out.notice = cost_cap_pause_notice(stop_sentence, delivery_error);
  out.stop_sentence = std::move(stop_sentence);
  return out;
}

// Nanoseconds are truncated to whole milliseconds; for example, 12 s and 750,000,000 ns give
// 12,750 ms.
int64_t session_time_ms(const SessionTime& t) { return t.secs * 1000 + static_cast<int64_t>(t.nanos / 1000000); }

}  // namespace

std::optional<SpendingPause> automation_spending_check(const std::filesystem::path& data_home, AgentKind agent,
                                                       const std::filesystem::path& workdir, pid_t pid,
                                                       int64_t started_at_ms) {
  const auto install = locate_agent_install(data_home, agent);
  if (!install) return std::nullopt;
  const auto session = find_latest_native_session(agent, *install, workdir);
  if (!session) return std::nullopt;
  if (session_time_ms(session->updated_at) < started_at_ms) {
    log_record(LogLevel::Debug, "spending check: the newest " + std::string(agent_kind_name(agent)) +
                                    " session here predates the run; not charged to it");
    return std::nullopt;
  }
  auto usage = read_session_token_usage(agent, *session);
  if (!usage.ok()) {
    log_record(LogLevel::Debug, "spending check: " + usage.error().to_string());
    return std::nullopt;
  }
  double spend = 0;
  if (usage->model) {
    // A session with no model, or a model with no known price, is recorded as zero spend.
    if (const auto price = price_for_model(data_home, *usage->model)) spend = cost_for_usage(*price, *usage);
  }
  auto day_total = cost_record_spend(workdir, session->id, spend);
  if (!day_total.ok()) {
    log_record(LogLevel::Debug, "spending check: could not record spend: " + day_total.error().to_string());
    // If recording fails, the day's stored total is read instead, without this session's spend
    // added.
    day_total = cost_ledger_day_total(workdir, today_utc_date_string());
  }
  if (!day_total.ok()) {
    // The day's spend is unknown: the run does not go on spending blind.
    return pause_process(pid, "cost guard cannot record spend, run paused: " + day_total.error().to_string() + ".");
  }
  const auto decision = cost_cap_decide(spend, *day_total, CapConfig{kRunSessionCapUsd, kRunDayCapUsd});
  if (!decision) return std::nullopt;
  return pause_process(pid, format_cost_cap_stop_message(*decision));
}

}  // namespace qh
