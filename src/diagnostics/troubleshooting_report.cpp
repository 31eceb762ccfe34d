/*
 * Gathers the same facts as the doctor into a TroubleshootingReport and renders them as Markdown:
 * environment, toolchain, agents, workspace, PATH and onboarding hints, in that order.
 * gather_report runs every probe up front, and the render functions only format what it collected.
 * The finished text passes through redact_secrets and then replace_home_text, so home directory
 * paths appear as "~" in the printed report.
 */
#include "diagnostics/troubleshooting_report.h"

#include <ostream>

#include <fmt/format.h>

#include "adapters/install/sign_in.h"
#include "adapters/latest_session.h"
#include "core/env.h"
#include "core/text.h"
#include "diagnostics/age_text.h"
#include "diagnostics/doctor_command.h"
#include "diagnostics/workspace_git.h"
#include "platform/build_host.h"
#include "redact/redact.h"

namespace qh {

namespace {


// Bytes of 0x80 and above count as name characters, so a multibyte UTF-8 letter next to the home
// path also blocks its replacement.
bool continues_name(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

DoctorAgentRow report_agent_row(const std::filesystem::path& data_home, AgentKind agent,
                                const std::filesystem::path& workspace) {
  DoctorAgentRow row;
  row.agent = agent;
  const auto install = locate_agent_install(data_home, agent);
  // An uninstalled agent gets only the "not installed" detail; version, summary and session stay
  // absent, and auth stays unknown.
  if (!install) {
    row.detail = "not installed";
    return row;
  }
  const SignInStatus sign_in = check_agent_sign_in(agent, *install);
  row.detail = escape_control_chars(sign_in.detail);
  row.version = escape_control_chars(install->version);
  row.summary = describe_agent_install(*install);
  if (auto session = find_latest_native_session(agent, *install, workspace)) {
    row.session = fmt::format("{} ({})", escape_control_chars(session->id), format_age_ago(session->updated_at));
  }
  row.installed = true;
  row.auth = sign_in.state;
  return row;
}

TroubleshootingReport gather_report(const std::filesystem::path& data_home, const std::filesystem::path& workspace) {
  TroubleshootingReport report;
  report.current_path = current_path_text();
  report.login_path = probe_login_shell_path();
  // The missing list uses the default Once repeats, and it stays empty when the login PATH could
  // not be read.
  if (report.login_path) report.missing = login_path_missing_entries(*report.login_path, report.current_path);
  report.version = QUILLHART_VERSION;
  report.os = std::string(platform::build_os_name());
  report.arch = std::string(platform::build_arch_name());
  const auto shell = env_raw("SHELL");
  // The fallback matches the shell that probe_login_shell_path runs when SHELL is unset.
  report.shell = shell ? utf8_lossy(*shell) : std::string("/bin/zsh");
  report.toolchain = probe_toolchain();
  for (AgentKind agent : kAllAgents) report.agents.push_back(report_agent_row(data_home, agent, workspace));
  report.workspace = workspace;
  report.git_branch = git_current_branch(workspace);
  report.gitignored = quillhart_dir_gitignored(workspace);
  return report;
}

std::string agent_detail_cell(const DoctorAgentRow& row) {
  // Uninstalled rows show only their detail, and an empty sign-in detail shows the summary alone;
  // otherwise the cell is the summary, kEmDash and the detail.
  if (!row.summary) return row.detail;
  if (row.detail.empty()) return *row.summary;
  return fmt::format("{} {} {}", *row.summary, kEmDash, row.detail);
}

void render_environment(std::string& md, const TroubleshootingReport& r) {
  md += "## Environment\n\n| Field | Value |\n| --- | --- |\n";
  md += fmt::format("| Quillhart version | {} |\n", r.version);
  md += fmt::format("| OS | {} ({}) |\n", r.os, r.arch);
  md += fmt::format("| Shell | {} |\n", escape_control_chars(r.shell));
}

void render_toolchain(std::string& md, const TroubleshootingReport& r) {
  md += "\n## Toolchain\n\n| Tool | Status | Version | Fix |\n| --- | --- | --- | --- |\n";
  for (const auto& check : r.toolchain) {
    md += fmt::format("| {} | {} | {} | `{}` |\n", check.name, check.ok() ? "ok" : "missing",
                      check.version ? escape_control_chars(*check.version) : std::string(kEmDash), check.fix);
  }
}

void render_agents(std::string& md, const TroubleshootingReport& r) {
  md += "\n## Agents\n\n| Agent | Status | Version | Auth | Detail | Session |\n"
        "| --- | --- | --- | --- | --- | --- |\n";
  for (const auto& row : r.agents) {
    // value_or fills absent versions with kEmDash and absent sessions with "none".
    md += fmt::format("| {} | {} | {} | {} | {} | {} |\n", agent_kind_name(row.agent),
                      row.installed ? "installed" : "not installed", row.version.value_or(std::string(kEmDash)),
                      doctor_auth_word(row.auth), agent_detail_cell(row), row.session.value_or("none"));
  }
}

void render_workspace(std::string& md, const TroubleshootingReport& r) {
  md += "\n## Workspace\n\n";
  md += fmt::format("- Path: {}\n", escape_control_chars(display_path(r.workspace)));
  md += fmt::format("- Git branch: {}\n", r.git_branch ? escape_control_chars(*r.git_branch) : std::string(kEmDash));
  md += fmt::format("- `.quillhart/` gitignored: {}\n",
                    r.gitignored ? std::string("yes") : fmt::format("NO {} add it to .gitignore", kEmDash));
}

void render_path(std::string& md, const TroubleshootingReport& r) {
  md += "\n## PATH\n\n";
  md += fmt::format("- Current: `{}`\n", escape_control_chars(r.current_path));
  if (r.login_path) {
    md += fmt::format("- Login shell: `{}`\n", escape_control_chars(*r.login_path));
  } else {
    md += "- Login shell: unavailable (timed out or shell not detected)\n";
  }
  // With no login PATH the missing list is empty, so this line reads as nothing missing.
  if (r.missing.empty()) {
    md += "- Nothing missing from the current PATH.\n";
  } else {
    md += fmt::format("- Missing from current PATH: {}\n",
                      escape_control_chars(fmt::format("{}", fmt::join(r.missing, ", "))));
  }
}

std::string home_text() {
  const auto home = env_raw("HOME");
  // An unset HOME becomes "/", which replace_home_text trims to nothing, so the text is left
  // unchanged.
  return home ? utf8_lossy(*home) : std::string("/");
}

}  // namespace

std::string replace_home_text(std::string_view text, std::string_view home) {
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  if (home.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t at = text.find(home);
  while (at != std::string_view::npos) {
    const size_t end = at + home.size();
    // A match counts only at a name boundary. For home "/home/u", "/home/u/x" becomes "~/x", but
    // "/home/user" is kept because 's' continues the name, and "/x/home/u" is kept because a slash
    // precedes it.
    const bool starts_clean = at == 0 || (!continues_name(text[at - 1]) && text[at - 1] != '/');
    const bool ends_clean = end == text.size() || !continues_name(text[end]);
    if (starts_clean && ends_clean) {
      out.append(text.substr(copied, at - copied));
      out += '~';
      copied = end;
      at = text.find(home, end);
    } else {
      // After a rejected match the search resumes one byte later, so an overlapping later
      // occurrence is still tried.
      at = text.find(home, at + 1);
    }
  }
  out.append(text.substr(copied));
  return out;
}

std::string render_troubleshooting_report(const TroubleshootingReport& report) {
  std::string md = "# Quillhart Troubleshooting Report\n\n";
  render_environment(md, report);
  render_toolchain(md, report);
  render_agents(md, report);
  render_workspace(md, report);
  render_path(md, report);
  md += "\n## Onboarding\n\n";
  md += doctor_next_steps(report.agents);
  // Redaction runs on the whole Markdown before home replacement, and only its text is kept.
  std::string redacted = redact_secrets(md).text;
  // Redaction rebuilds the text line by line and drops the final line end;
  // the report keeps it, so that it prints as whole lines.
  if (!redacted.ends_with('\n')) redacted += '\n';
  return replace_home_text(redacted, home_text());
}

void doctor_report_command_run(CommandContext& ctx) {
  // Gathering runs every probe before anything is written, so the report prints in one piece.
  ctx.out << render_troubleshooting_report(gather_report(ctx.data_home, ctx.cwd));
}

}  // namespace qh
