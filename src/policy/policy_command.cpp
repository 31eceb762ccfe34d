/*
 * Runs the policy subcommands. show prints the effective policy and the paths of both files. mode
 * and order load only the global file, change one key and save it, so project keys are never
 * copied into the global file and the project file is never written. test builds EligibilityInputs
 * from install probes and current limit records. It then prints a verdict for each agent of the
 * effective order and the agent that continuation_candidates puts first.
 */
#include "policy/policy_command.h"

#include <fmt/format.h>

#include <ostream>

#include "core/clock.h"
#include "core/local_time.h"
#include "core/overload.h"
#include "core/text.h"
#include "limits/latest_limit.h"
#include "policy/eligibility.h"

namespace qh {

namespace {

// Joined with a bare comma, unlike the quoted and spaced form in the file.
std::string order_text(const std::vector<AgentKind>& order) {
  std::string out;
  for (AgentKind a : order) {
    if (!out.empty()) out += ",";
    out += agent_kind_name(a);
  }
  return out;
}

Status run_test(const std::filesystem::path& data_home, const std::filesystem::path& project, std::ostream& out) {
  QH_TRY_ASSIGN(policy, load_effective_policy(data_home, project));
  // Off returns before any install is probed or limit read.
  if (policy.mode == FailoverMode::Off) {
    out << "mode: off \xE2\x80\x94 failover is disabled\n";
    return ok_status();
  }
  EligibilityInputs in;
  in.installed = installed_agents(data_home);
  QH_TRY_ASSIGN(limits, latest_limit_per_agent(project, unix_now_secs()));
  in.limited = limited_agents(limits);
  // The most recently limited agent is the one work would move from. With no records there is no
  // source, and no agent is excluded as one.
  if (const LimitRecord* latest = most_recent_limit(limits)) in.source = latest->event.agent;
  const auto candidates = continuation_candidates(policy, in);

  out << "mode: " << failover_mode_name(policy.mode) << "\n";
  // The checks follow the same order as continuation_candidates. There is no busy line because the
  // busy list stays empty.
  for (AgentKind agent : policy.order) {
    const std::string_view name = agent_kind_name(agent);
    // Comparing the optional with an agent is false when no source is set.
    if (in.source == agent) {
      out << fmt::format("  {}: skip ({})\n", name, "excluded");
    } else if (!agent_listed(in.installed, agent)) {
      out << fmt::format("  {}: skip ({})\n", name, "not installed");
    } else if (agent_listed(in.limited, agent)) {
      uint64_t until = 0;
      // There is no break, so the last record for the agent decides the time shown.
      for (const auto& r : limits) {
        if (r.event.agent == agent) until = limit_in_force_until(r.event);
      }
      out << fmt::format("  {}: skip (limited until {})\n", name, local_minute_text(until));
    } else {
      out << fmt::format("  {}: candidate\n", name);
    }
  }
  // The verdicts above and this line come from separate computations over the same inputs.
  if (candidates.empty()) {
    out << "would continue in: <none \xE2\x80\x94 no eligible agent>\n";
  } else {
    out << "would continue in: " << agent_kind_name(candidates.front()) << "\n";
  }
  return ok_status();
}

// Loads the global policy, applies `change`, saves it and prints the result.
template <typename Change>
Status change_global_policy(const std::filesystem::path& data_home, std::ostream& out, Change&& change) {
  // Only the global file is loaded, so the saved result never takes in the project file's keys.
  QH_TRY_ASSIGN(policy, load_global_policy(global_policy_path(data_home)));
  change(policy);
  QH_TRY_STATUS(save_global_policy(data_home, policy));
  print_policy(out, policy);
  return ok_status();
}

}  // namespace

void print_policy(std::ostream& out, const Policy& policy) {
  out << "mode: " << failover_mode_name(policy.mode) << "\n";
  out << "order: " << order_text(policy.order) << "\n";
  out << "skip_busy: " << (policy.skip_busy ? "true" : "false") << "\n";
}

Status policy_command_run(const PolicyCommand& command, CommandContext& ctx) {
  // The current directory is the project whose policy file is read.
  const std::filesystem::path& project = ctx.cwd;
  std::ostream& out = ctx.out;
  return std::visit(
      Overload{
          [&](const PolicyCommand::Show&) -> Status {
            QH_TRY_ASSIGN(policy, load_effective_policy(ctx.data_home, project));
            print_policy(out, policy);
            out << "global policy: " << escape_control_chars(display_path(global_policy_path(ctx.data_home))) << "\n";
            out << "project policy: " << escape_control_chars(display_path(project_policy_path(project))) << "\n";
            return ok_status();
          },
          [&](const PolicyCommand::Mode& m) -> Status {
            return change_global_policy(ctx.data_home, out, [&](Policy& p) { p.mode = m.mode; });
          },
          [&](const PolicyCommand::Order& o) -> Status {
            // Replaces the whole order as typed. The save drops repeats from the copy it writes.
            return change_global_policy(ctx.data_home, out, [&](Policy& p) { p.order = o.agents; });
          },
          [&](const PolicyCommand::Test&) -> Status { return run_test(ctx.data_home, project, out); },
      },
      command.value);
}

}  // namespace qh
