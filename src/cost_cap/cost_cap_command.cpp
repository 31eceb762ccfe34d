/*
 * Runs the get, set and resume subcommands of the cost cap command: cost_cap_command_run
 * dispatches on the command variant to print the caps, rewrite the caps file, or resume a paused
 * process. Set checks every given value before it changes anything, then writes both caps
 * atomically and prints them. Resume finds the session's pause record and checks that the process
 * still exists, has the recorded owner and command, and is stopped. Only then does it send SIGCONT
 * and drop the record.
 */
#include "cost_cap/cost_cap_command.h"

#include <fmt/format.h>

#include <cmath>
#include <ostream>

#include "core/files.h"
#include "core/overload.h"
#include "core/text.h"
#include "cost_cap/cap_decision.h"
#include "cost_cap/cost_cap_config.h"
#include "cost_cap/paused_sessions.h"
#include "cost_cap/process_probe.h"
#include "json/writer.h"

namespace qh {

namespace {

// Upper bound used by cap_value_error; its error message spells out the same amount, so the two
// must change together.
constexpr double kMaxCapUsd = 100000.0;

// On a file that exists but cannot be used, this still returns the default caps, and it prints the
// load warning to the error stream with control characters escaped.
CapConfig load_caps(CommandContext& ctx) {
  CapConfigLoad loaded = cost_cap_config_load(cost_cap_config_path(ctx.data_home));
  if (loaded.warning) ctx.err << "quillhart: " << escape_control_chars(*loaded.warning) << "\n" << std::flush;
  return loaded.caps;
}

void print_caps(std::ostream& out, const CapConfig& caps) {
  out << "session cap: $" << format_usd_2(caps.session_cap_usd) << "\n";
  out << "day cap:     $" << format_usd_2(caps.day_cap_usd) << "\n";
}

Status run_set(const CostCapCommand::Set& c, CommandContext& ctx) {
  // At least one of the two flags is required; both may be given together.
  if (!c.session && !c.day) return AppError("provide --session and/or --day");
  // Loaded first so that a cap not given on the command line keeps its stored value, or its
  // default when the file is missing or unusable.
  CapConfig caps = load_caps(ctx);
  // Every given value is validated before either is assigned, so a bad --day next to a good
  // --session writes nothing.
  for (const auto& given : {c.session, c.day}) {
    if (!given) continue;
    if (auto problem = cap_value_error(*given)) return AppError(*problem);
  }
  if (c.session) caps.session_cap_usd = *c.session;
  if (c.day) caps.day_cap_usd = *c.day;
  JsonWriter w(JsonStyle::Pretty);
  // Both keys are always written, which matches read_caps requiring both when the file is loaded
  // again.
  w.begin_object().member("session_cap_usd", caps.session_cap_usd).member("day_cap_usd", caps.day_cap_usd).end_object();
  auto text = std::move(w).finish();
  if (!text.ok()) return std::move(text).error().context("serialize cost cap config");
  const auto path = cost_cap_config_path(ctx.data_home);
  QH_TRY_STATUS(write_file_atomically(path, *text, {.durable = true, .refuse_links = true}).context(fmt::format("write {}", display_path(path))));
  print_caps(ctx.out, caps);
  return ok_status();
}

Status run_resume(const CostCapCommand::Resume& c, CommandContext& ctx) {
  auto records = paused_sessions_load(ctx.cwd);
  // The first record whose session id matches is the one used.
  auto it = std::find_if(records.begin(), records.end(), [&](const PausedSession& r) { return r.session_id == c.session; });
  if (it == records.end()) return AppError("no cost-cap pause is recorded for this session");
  const PausedSession record = *it;
  const ProcessProbe probe = probe_process(record.pid);
  // The process is gone, so its stale record is removed and saved, but the command still reports
  // an error.
  if (!probe.exists) {
    records.erase(it);
    QH_TRY_STATUS(paused_sessions_save(ctx.cwd, records));
    return AppError("the paused process no longer exists");
  }
  // An owner that cannot be read counts as a mismatch; in this case and the two below, the record
  // is kept.
  if (!probe.uid || *probe.uid != record.uid) {
    return AppError("the process at that pid belongs to a different user; refusing to resume it");
  }
  if (!probe.command || *probe.command != record.command) {
    return AppError(
        "the process at that pid does not match what was paused (its pid was likely reused); refusing to resume it");
  }
  if (!probe.stopped) {
    return AppError("that session is not currently paused (already resumed, or something else is running)");
  }
  // The record is erased only after SIGCONT was delivered, so a failed signal leaves it in place
  // for another attempt.
  QH_TRY_STATUS(send_sigcont(record.pid).context("could not deliver SIGCONT"));
  records.erase(it);
  QH_TRY_STATUS(paused_sessions_save(ctx.cwd, records));
  ctx.out << "resumed session " << c.session << "\n";
  return ok_status();
}

}  // namespace

// The finiteness check must come first: NaN compares false against both bounds and would pass
// them. For example, 0 is refused, 100000 is accepted and 100000.01 is refused.
std::optional<std::string> cap_value_error(double usd) {
  if (!std::isfinite(usd)) return "cap must be a finite number";
  if (usd <= 0) return "cap must be greater than $0";
  if (usd > kMaxCapUsd) return "cap must be at most $100,000";
  return std::nullopt;
}

Status cost_cap_command_run(const CostCapCommand& command, CommandContext& ctx) {
  return std::visit(Overload{
                        [&](const CostCapCommand::Get&) -> Status {
                          // Get only reads, but an unusable caps file still produces the warning.
                          print_caps(ctx.out, load_caps(ctx));
                          return ok_status();
                        },
                        [&](const CostCapCommand::Set& c) { return run_set(c, ctx); },
                        [&](const CostCapCommand::Resume& c) { return run_resume(c, ctx); },
                    },
                    command.value);
}

}  // namespace qh
