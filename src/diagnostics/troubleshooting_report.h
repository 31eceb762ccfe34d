#pragma once
// `quillhart doctor --report`: the facts of `doctor` as a Markdown document
// to paste into a support request, with secrets removed and the home
// directory written "~".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_context.h"
#include "diagnostics/doctor_agents.h"
#include "diagnostics/toolchain_probe.h"

namespace qh {

struct TroubleshootingReport {
  std::string version;
  std::string os;
  std::string arch;
  std::string shell;                      // SHELL, or /bin/zsh when unset
  std::string current_path;               // PATH; empty when unset or not UTF-8
  std::optional<std::string> login_path;  // what the login shell printed
  std::vector<std::string> missing;       // login PATH entries the current one lacks, each once
  std::vector<ToolchainCheck> toolchain;
  std::vector<DoctorAgentRow> agents;     // twelve, in agent order
  std::filesystem::path workspace;
  std::optional<std::string> git_branch;
  bool gitignored = false;
};

// The Markdown text, redacted and with the home directory replaced.
std::string render_troubleshooting_report(const TroubleshootingReport& report);

// Writes "~" for the home directory `home` in `text`. Trailing "/" are taken
// off `home` first; a home that is then empty (it was "/" or "") is not
// replaced at all. An occurrence counts only as a whole path prefix: not
// preceded by a letter, digit, ".", "_", "-" or "/", and not followed by a
// letter, digit, ".", "_" or "-" (a byte beyond ASCII counts as a letter),
// so that "/home/al" leaves "/home/alice" and "/x/home/al" alone.
std::string replace_home_text(std::string_view text, std::string_view home);

// Gathers the report for the context's directory and prints it.
void doctor_report_command_run(CommandContext& ctx);

}  // namespace qh
