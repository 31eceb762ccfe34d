// status and doctor: what is installed and working, for this workspace.

#include "cli/tree/families.h"

namespace qh {

CommandSpec build_status_command() {
  return CommandSpec("status").with_about("Show installed agents and sessions for this workspace");
}

CommandSpec build_doctor_command() {
  return CommandSpec("doctor")
      .with_about("Diagnose agent discovery, authentication, and workspace setup")
      .arg(ArgSpec::flag("report").with_help("Print a redacted Markdown troubleshooting report for bug reports"));
}

// status declares no arguments, so the matches are ignored and default arguments are returned.
Result<AgentStatusArgs> status_from_arg_matches(ArgMatches&) { return AgentStatusArgs{}; }

// --report is a flag, so it is true only when given.
Result<DoctorArgs> doctor_from_arg_matches(ArgMatches& m) { return DoctorArgs{m.get_flag("report")}; }

}  // namespace qh
