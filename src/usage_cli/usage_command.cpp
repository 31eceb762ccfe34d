/*
 * Builds the `usage` table. For each selected agent that has an install and a latest session in
 * the working directory, it reads the token usage, prices it, records it in the day's cost ledger
 * and asks the cost caps for a decision. Install and session lookup come through
 * UsageCommandSources, so tests can replace them. Each row is flushed as soon as it is built, and
 * a cap decision adds a stop message on the error stream.
 */
#include "usage_cli/usage_command.h"

#include <fmt/format.h>

#include <cstdio>
#include <ostream>
#include <vector>

#include "adapters/latest_session.h"
#include "adapters/usage/token_usage.h"
#include "core/text.h"
#include "cost_cap/cost_cap_config.h"
#include "cost_cap/cost_ledger.h"
#include "cost_cap/model_prices.h"
#include "logging/logging.h"

namespace qh {

namespace {

std::string table_line(std::string_view agent, std::string_view model, std::string_view ctx, std::string_view level,
                       std::string_view in, std::string_view out, std::string_view usd, std::string_view cap) {
  // Fixed widths line the columns up. fmt does not cut longer values, so a long model name widens
  // its row instead of being truncated.
  return fmt::format("{:<9} {:<28} {:>5} {:<8} {:>10} {:>10} {:>9} {:<14}\n", agent, model, ctx, level, in, out, usd,
                     cap);
}

std::string percent_text(float percent) {
  // Whole number, ties to even, as the C library rounds.
  char buf[64];
  // For example, 70.4 gives "70%".
  std::snprintf(buf, sizeof buf, "%.0f%%", static_cast<double>(percent));
  return buf;
}

// What the workspace has spent today, this session's new record included.
// When recording fails the ledger's own total stands in; when the ledger
// cannot be read at all, nothing is known of the day beyond this session's
// cost, which is then the day's spend as far as the caps go, and the problem
// is told once.
double day_spend(const std::filesystem::path& workspace, const std::string& session_id, double cost, std::ostream& err,
                 bool& ledger_problem_told) {
  auto recorded = cost_record_spend(workspace, session_id, cost);
  if (recorded.ok()) return *recorded;
  log_record(LogLevel::Debug, "could not record spend: " + recorded.error().to_string());
  auto total = cost_ledger_day_total(workspace, today_utc_date_string());
  if (total.ok()) return *total;
  // The flag belongs to the caller's loop, so with several agents the ledger problem is printed at
  // most once per run.
  if (!ledger_problem_told) {
    err << "quillhart: " << escape_control_chars(total.error().to_string()) << "\n" << std::flush;
    ledger_problem_told = true;
  }
  return cost;
}

double session_cost(const std::filesystem::path& data_home, const SessionUsage& usage) {
  // No model, or no known price, gives a cost of 0, which still goes through recording and the
  // caps.
  if (!usage.model) return 0;
  const auto price = price_for_model(data_home, *usage.model);
  if (!price) return 0;
  return cost_for_usage(*price, usage);
}

}  // namespace

std::string usage_table_header() { return table_line("AGENT", "MODEL", "CTX", "LEVEL", "IN", "OUT", "$", "CAP"); }

std::string usage_table_row(const SessionUsage& usage, double cost_usd, std::optional<CapKind> cap) {
  std::string cap_text = "-";
  // A cap stop outranks the warn levels in this column; any other level shows "-" here and appears
  // only in the LEVEL column.
  if (cap) {
    cap_text = fmt::format("PAUSED({})", cap_kind_name(*cap));
  } else if (usage.level == UsageLevel::Warn70 || usage.level == UsageLevel::Warn90) {
    cap_text = std::string(usage_level_name(usage.level));
  }
  const std::string ctx = usage.context_percent ? percent_text(*usage.context_percent) : std::string("-");
  // The model name comes from the transcript: shown escaped, and in full.
  const std::string model = usage.model ? escape_control_chars(*usage.model) : std::string("-");
  return table_line(agent_kind_name(usage.agent), model, ctx, usage_level_name(usage.level),
                    std::to_string(usage.input_tokens), std::to_string(usage.output_tokens),
                    fmt::format("${}", format_usd_2(cost_usd)), cap_text);
}

UsageCommandSources default_usage_command_sources(const std::filesystem::path& data_home) {
  UsageCommandSources s;
  // data_home is captured by value, so the function stays usable after the caller's path is gone.
  s.locate_install = [data_home](AgentKind agent) { return locate_agent_install(data_home, agent); };
  s.find_latest_session = [](AgentKind agent, const AgentInstall& install, const std::filesystem::path& workspace) {
    return find_latest_native_session(agent, install, workspace);
  };
  return s;
}

Status usage_command_run(const UsageArgs& args, CommandContext& ctx) {
  return usage_command_run_with(args, ctx, default_usage_command_sources(ctx.data_home));
}

Status usage_command_run_with(const UsageArgs& args, CommandContext& ctx, const UsageCommandSources& sources) {
  const std::filesystem::path& workspace = ctx.cwd;
  std::ostream& out = ctx.out;
  std::ostream& err = ctx.err;
  std::vector<AgentKind> agents;
  if (args.agent) {
    agents.push_back(*args.agent);
  } else {
    agents.assign(kAllAgents.begin(), kAllAgents.end());
  }
  // The cap configuration is loaded once per run; a warning from loading is shown, but the run
  // continues with the loaded caps.
  const CapConfigLoad loaded = cost_cap_config_load(cost_cap_config_path(ctx.data_home));
  if (loaded.warning) err << "quillhart: " << escape_control_chars(*loaded.warning) << "\n" << std::flush;
  const CapConfig& caps = loaded.caps;
  bool ledger_problem_told = false;
  // The header is flushed before any agent is looked at, so rows already printed stay visible if a
  // later read fails.
  out << usage_table_header() << std::flush;
  for (AgentKind kind : agents) {
    const auto install = sources.locate_install(kind);
    // An agent without an install or a session is skipped without a row.
    if (!install) continue;
    const auto session = sources.find_latest_session(kind, *install, workspace);
    if (!session) continue;
    auto usage = read_session_token_usage(kind, *session);
    if (!usage.ok()) {
      return std::move(usage).error().context(fmt::format("could not read {} usage", agent_kind_name(kind)));
    }
    const double cost = session_cost(ctx.data_home, *usage);
    const double day_total = day_spend(workspace, session->id, cost, err, ledger_problem_told);
    // Both this session's cost and the day's total feed the decision.
    const auto decision = cost_cap_decide(cost, day_total, caps);
    out << usage_table_row(*usage, cost, decision ? std::optional<CapKind>(decision->kind) : std::nullopt)
        << std::flush;
    if (decision) err << "quillhart: " << format_cost_cap_stop_message(*decision) << "\n" << std::flush;
  }
  return ok_status();
}

}  // namespace qh
