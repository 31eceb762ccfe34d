#pragma once
// What the program can do with each agent (a static profile), how mature
// that support is, and the plain hints that tell a person how to install an
// agent or sign in to it.

#include <array>
#include <string>
#include <string_view>

#include "adapters/agent_kind.h"
#include "provider_driver/provider_check.h"

namespace qh {

struct ProviderCapabilities {
  bool can_run_headless = false;
  bool can_resume_native_session = false;
  bool can_stream_output = false;
  bool can_cancel = false;
  bool can_report_model = false;
  bool can_detect_limit = false;
  bool can_receive_handoff_context = false;
  bool can_run_checks = false;
  bool can_create_commits = false;
  bool supports_worktree = false;
  bool supports_mcp = false;
  bool supports_structured_output = false;

  // The twelve names and values, in this order.
  std::array<std::pair<std::string_view, bool>, 12> named() const;
};

struct ProviderProfile {
  AgentKind agent = AgentKind::Claude;
  ProviderCapabilities capabilities;
  ProviderMaturity engine = ProviderMaturity::Unsupported;
  ProviderMaturity desktop = ProviderMaturity::Unsupported;
  bool engine_driver = false;
  std::string engine_note;
};

// can_detect_limit of the agents without a fixed answer comes from the
// built-in limit-signature table at each call.
ProviderProfile provider_profile(AgentKind agent);

// "verified", "partial", "experimental", "unsupported".
std::string_view provider_maturity_name(ProviderMaturity maturity);

// The npm command for claude, codex, opencode and copilot; empty otherwise.
std::string_view agent_install_command(AgentKind agent);
// The install page of the agents without an install command (for hermes the
// program's own install documentation); empty otherwise.
std::string agent_install_page(AgentKind agent);
// "run `claude`", "open agy and sign in there", ...
std::string agent_login_hint(AgentKind agent);
// The command a person runs to sign in, for the agents that have one.
std::string_view agent_login_command(AgentKind agent);

}  // namespace qh
