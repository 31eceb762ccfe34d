#pragma once
// One agent as `doctor` and the troubleshooting report see it, and the fixed
// texts of the doctor's agents section.

#include <optional>
#include <string>
#include <vector>

#include "adapters/agent_kind.h"
#include "adapters/install/agent_install.h"

namespace qh {

struct DoctorAgentRow {
  std::string detail;                  // the sign-in detail (the report's rows only)
  std::optional<std::string> version;  // absent when not installed
  std::optional<std::string> summary;  // describe_agent_install (the report's rows only)
  std::optional<std::string> session;  // "{id} ({age})" (the report's rows only)
  bool installed = false;
  std::optional<bool> auth;            // signed in; nothing: unknown
  AgentKind agent = AgentKind::Claude;

  bool operator==(const DoctorAgentRow&) const = default;
};

// "{path} ({source}) {v}{version}", the "v" only before a version that
// begins with an ASCII digit.
std::string describe_agent_install(const AgentInstall& install);

// The line of an agent that is not installed: "{}: not found — install with
// `{npm command}`" or "{}: not found — see {page}".
std::string doctor_not_found_line(AgentKind agent);

// The line after a failed sign-in: "  login: `{command}`", or "  login: sign
// in inside the agent" for the agents that have no command.
std::string doctor_login_line(AgentKind agent);

// "ok", "not ready" or "unknown".
std::string_view doctor_auth_word(std::optional<bool> auth);

// The next-steps text for these rows, in their order.
std::string doctor_next_steps(const std::vector<DoctorAgentRow>& rows);

}  // namespace qh
