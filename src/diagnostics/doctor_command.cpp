/*
 * Prints the doctor's checks as plain-text sections in a fixed order: version line, toolchain,
 * PATH, update state, agents, next steps and workspace. A failed probe is printed as a value.
 * print_agents returns one row per agent, and those rows are the only input of the next-steps
 * section, so it must run first. With --report, doctor_command_run hands over to the
 * troubleshooting report instead and prints none of these sections.
 */
#include "diagnostics/doctor_command.h"

#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "adapters/install/sign_in.h"
#include "adapters/latest_session.h"
#include "core/env.h"
#include "core/text.h"
#include "diagnostics/age_text.h"
#include "diagnostics/doctor_agents.h"
#include "diagnostics/toolchain_probe.h"
#include "diagnostics/troubleshooting_report.h"
#include "diagnostics/update_text.h"
#include "diagnostics/workspace_git.h"
#include "provider_driver/capability_check.h"
#include "update/update_status.h"

namespace qh {

namespace {

void print_toolchain(std::ostream& out) {
  out << "toolchain:\n";
  for (const auto& check : probe_toolchain()) {
    // The escaped version is appended after a blank only when the tool was found; missing tools
    // still show their fix.
    out << fmt::format("  {}: {}{} (fix: {})\n", check.name, check.ok() ? "ok" : "missing",
                       check.version ? fmt::format(" {}", escape_control_chars(*check.version)) : std::string(),
                       check.fix);
  }
  out << "\n";
}

void print_path(std::ostream& out) {
  const std::string current = current_path_text();
  out << "path:\n" << "  current: " << escape_control_chars(current) << "\n";
  const auto login = probe_login_shell_path();
  if (!login) {
    // Without a login PATH there is nothing to compare, so the section ends here with its blank
    // line.
    out << "  login shell: unavailable (timed out or shell not detected)\n\n";
    return;
  }
  out << "  login shell: " << escape_control_chars(*login) << "\n";
  // Repeats are kept here, so an entry listed twice in the login PATH is named twice; the report
  // lists it once.
  const auto missing = login_path_missing_entries(*login, current, MissingRepeats::Keep);
  if (missing.empty()) {
    out << "  nothing missing from the current PATH\n\n";
    return;
  }
  out << fmt::format("  WARNING \xE2\x80\x94 missing from current PATH: {}\n",
                     escape_control_chars(fmt::format("{}", fmt::join(missing, ", "))));
  out << "  (GUI apps never source .zprofile \xE2\x80\x94 launch from a login shell or fix PATH)\n\n";
}

// Prints one installed agent's lines and gives its row.
DoctorAgentRow print_installed_agent(std::ostream& out, AgentKind agent, const AgentInstall& install,
                                     const std::filesystem::path& cwd) {
  const std::string_view name = agent_kind_name(agent);
  out << fmt::format("{}: {}\n", name, describe_agent_install(install));
  out << fmt::format("  config: {}\n", escape_control_chars(display_path(install.config_dir)));
  const SignInStatus sign_in = check_agent_sign_in(agent, install);
  out << fmt::format("  auth: {} \xE2\x80\x94 {}\n", doctor_auth_word(sign_in.state),
                     escape_control_chars(sign_in.detail));
  // Comparing the optional with false prints the login hint only for a known failed sign-in, not
  // for an unknown state.
  if (sign_in.state == false) out << doctor_login_line(agent) << "\n";
  if (auto warning = provider_version_warning(agent, install.version)) {
    out << fmt::format("  version: WARNING \xE2\x80\x94 {}\n", escape_control_chars(*warning));
  }
  out << fmt::format("  override: `{}`\n", agent_override_variable(agent));
  const auto session = find_latest_native_session(agent, install, cwd);
  out << "  workspace session: "
      << (session ? fmt::format("{} ({})", escape_control_chars(session->id), format_age_ago(session->updated_at))
                  : std::string("none"))
      << "\n";
  // detail, summary and session stay empty because they belong to the report's rows only.
  DoctorAgentRow row;
  row.version = install.version;
  row.installed = true;
  row.auth = sign_in.state;
  row.agent = agent;
  return row;
}

// The agents section; the rows list the installed agents first.
std::vector<DoctorAgentRow> print_agents(std::ostream& out, const std::filesystem::path& data_home,
                                         const std::filesystem::path& cwd) {
  std::vector<DoctorAgentRow> rows;
  std::vector<AgentKind> missing;
  // Lines print in kAllAgents order, but missing agents are held back. The returned rows therefore
  // list the installed agents first, then the missing ones, each group in kAllAgents order.
  for (AgentKind agent : kAllAgents) {
    const auto install = locate_agent_install(data_home, agent);
    if (!install) {
      out << doctor_not_found_line(agent) << "\n";
      missing.push_back(agent);
      continue;
    }
    rows.push_back(print_installed_agent(out, agent, *install, cwd));
  }
  for (AgentKind agent : missing) {
    DoctorAgentRow row;
    row.agent = agent;
    rows.push_back(row);
  }
  return rows;
}

void print_doctor(std::ostream& out, const CommandContext& ctx) {
  out << "quillhart " << QUILLHART_VERSION << "\n\n";
  print_toolchain(out);
  print_path(out);
  out << "update:\n  "
      << doctor_update_text(read_update_status(ctx.data_home), QUILLHART_VERSION, session_time_now()) << "\n\n";
  const std::vector<DoctorAgentRow> rows = print_agents(out, ctx.data_home, ctx.cwd);
  out << "\nnext steps:\n";
  const std::string steps = doctor_next_steps(rows);
  // Each line of the hints text is indented by two blanks so it sits under its heading.
  for (std::string_view line : text_lines(steps)) out << "  " << line << "\n";
  out << "\nworkspace: " << escape_control_chars(display_path(ctx.cwd)) << "\n";
  out << "workspace: "
      << (quillhart_dir_gitignored(ctx.cwd) ? ".quillhart/ is gitignored"
                                            : "WARNING \xE2\x80\x94 add .quillhart/ to this repository's .gitignore")
      << "\n";
  out << "terminal switching: use the Quillhart desktop tab bar (legacy PTY interception is experimental)\n";
}

}  // namespace

std::string current_path_text() {
  auto path = env_utf8("PATH");
  // An unset PATH, or one that env_utf8 rejects, becomes empty text.
  return path ? *path : std::string();
}

Status doctor_command_run(const DoctorArgs& args, CommandContext& ctx) {
  // Both branches only print and nothing here can fail, so the status is always ok.
  if (args.report) {
    doctor_report_command_run(ctx);
  } else {
    print_doctor(ctx.out, ctx);
  }
  return ok_status();
}

}  // namespace qh
