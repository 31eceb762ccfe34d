/*
 * Turns readiness facts into short sentences for people. doctor_provider_sign_in_hints runs
 * doctor_issues on each entry and joins the results into one block. provider_skip_reason_text
 * picks a sentence for each kind of skip reason, and for a limit with a reset time it formats that
 * time through format_reset_time_utc. The install and sign-in advice comes from the provider
 * profile tables.
 */
#include "provider_driver/readiness.h"

#include <chrono>

#include <fmt/format.h>

#include "adapters/install/agent_install.h"
#include "core/overload.h"
#include "provider_driver/capability_check.h"
#include "provider_driver/provider_profile.h"

namespace qh {

namespace {

// Times beyond year 9999 have no four-digit year to show.
constexpr int64_t kLastShownSecond = 253402300799;

std::vector<std::string> doctor_issues(const DoctorProviderEntry& e) {
  std::vector<std::string> issues;
  // A missing install is the only issue reported for that agent, because sign-in and version mean
  // nothing without a binary.
  if (!e.installed) {
    const std::string_view command = agent_install_command(e.agent);
    issues.push_back(command.empty() ? fmt::format("not installed — see {}", agent_install_page(e.agent))
                                     : fmt::format("not installed — run `{}`", command));
    return issues;
  }
  // True only when sign-in is known to be false; an unknown state adds no issue.
  if (e.signed_in == false) {
    const std::string_view login = agent_login_command(e.agent);
    issues.push_back(login.empty() ? std::string("not logged in — sign in inside the agent")
                                   : fmt::format("not logged in — run `{}`", login));
  }
  if (e.version) {
    if (auto warning = provider_version_warning(e.agent, *e.version)) issues.push_back(*warning);
  }
  return issues;
}

}  // namespace

std::string doctor_provider_sign_in_hints(const std::vector<DoctorProviderEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (e.agent == AgentKind::Hermes) continue;
    const auto issues = doctor_issues(e);
    if (issues.empty()) continue;
    // An installed agent that is signed out and has a version warning gives "- <name>: not logged
    // in — run `<cmd>`; <warning> (override binary via `<var>`)".
    out += fmt::format("- {}: {} (override binary via `{}`)\n", agent_kind_name(e.agent), fmt::join(issues, "; "),
                       agent_override_variable(e.agent));
  }
  // Empty output means no entry had an issue, which includes an empty list.
  if (out.empty()) {
    return "All provider CLIs that are installed look ready. Missing one? See `docs/user/install.md`.\n";
  }
  return out;
}

std::optional<std::string> format_reset_time_utc(int64_t unix_secs) {
  using namespace std::chrono;
  // The upper bound keeps the year to four digits for the {:04} field, and negative times are
  // refused as well.
  if (unix_secs < 0 || unix_secs > kLastShownSecond) return std::nullopt;
  const sys_seconds t{seconds{unix_secs}};
  // Floors to the day and keeps the rest as the time of day. For example, 90061 gives 1970-01-02
  // and 01:01:01, shown as "1970-01-02 01:01 UTC" with the seconds dropped.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{t - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count());
}

std::string provider_skip_reason_text(AgentKind agent, const ProviderSkipReason& reason) {
  const std::string_view name = agent_kind_name(agent);
  return std::visit(
      Overload{
          [&](const ProviderSkipReason::Limited& l) {
            if (l.resets_at_unix) {
              // A reset time outside the formatter's range falls through to the sentence without a
              // time, the same as having no reset time.
              if (auto at = format_reset_time_utc(*l.resets_at_unix)) {
                return fmt::format("{} reported its own limit until {}", name, *at);
              }
            }
            return fmt::format("{} reported its own limit", name);
          },
          [&](const ProviderSkipReason::AlreadyRan&) { return fmt::format("{} already ran in this job", name); },
          [&](const ProviderSkipReason::NoEngineDriver&) {
            return fmt::format("{} has no maintenance engine driver yet", name);
          },
          [&](const ProviderSkipReason::NotChecked&) { return fmt::format("{} was not checked", name); },
          [&](const ProviderSkipReason::NotInstalled&) { return fmt::format("{} is not installed", name); },
          [&](const ProviderSkipReason::FlagsMissing&) {
            return fmt::format("{}'s installed version does not declare the flags Quillhart needs; update it", name);
          },
          [&](const ProviderSkipReason::NotSignedIn&) {
            return fmt::format("{} is not signed in; {} yourself", name, agent_login_hint(agent));
          },
          [&](const ProviderSkipReason::SignInUnconfirmed&) {
            return fmt::format("{}'s sign-in could not be confirmed; {} yourself", name, agent_login_hint(agent));
          },
      },
      reason.value);
}

}  // namespace qh
