/*
 * Holds the fixed per-agent tables: the capability flags and maturity that provider_profile
 * builds, the maturity names, and the install and sign-in commands or pages shown to a person.
 * Each agent's capabilities are written as a twelve-digit string that from_bits maps onto the
 * flags in the order named() lists them, so those two lists must change together. agent_login_hint
 * builds on agent_login_command and falls back to a generic sentence for agents that have no
 * command.
 */
#include "provider_driver/provider_profile.h"

#include <fmt/format.h>

#include "limits/limit_signatures.h"
#include "update/release_site.h"

namespace qh {

namespace {

// Capabilities written as twelve 1/0 digits, in the order of `named()`.
ProviderCapabilities from_bits(const char (&bits)[13]) {
  ProviderCapabilities c;
  // This pointer order must match named() and the digit order of every table string, or a digit
  // lands silently on another capability.
  bool* fields[] = {&c.can_run_headless, &c.can_resume_native_session, &c.can_stream_output, &c.can_cancel,
                    &c.can_report_model, &c.can_detect_limit, &c.can_receive_handoff_context, &c.can_run_checks,
                    &c.can_create_commits, &c.supports_worktree, &c.supports_mcp, &c.supports_structured_output};
  // Any character other than '1' reads as false. The array reference parameter fixes the length at
  // twelve digits plus the terminator, so a literal of any other length does not compile.
  for (int i = 0; i < 12; ++i) *fields[i] = bits[i] == '1';
  return c;
}

}  // namespace

std::array<std::pair<std::string_view, bool>, 12> ProviderCapabilities::named() const {
  return {{{"can_run_headless", can_run_headless},
           {"can_resume_native_session", can_resume_native_session},
           {"can_stream_output", can_stream_output},
           {"can_cancel", can_cancel},
           {"can_report_model", can_report_model},
           {"can_detect_limit", can_detect_limit},
           {"can_receive_handoff_context", can_receive_handoff_context},
           {"can_run_checks", can_run_checks},
           {"can_create_commits", can_create_commits},
           {"supports_worktree", supports_worktree},
           {"supports_mcp", supports_mcp},
           {"supports_structured_output", supports_structured_output}}};
}

ProviderProfile provider_profile(AgentKind agent) {
  using M = ProviderMaturity;
  ProviderProfile p;
  p.agent = agent;
  // Each AgentKind has a case. A field that a case leaves alone keeps its default, so engine and
  // desktop stay Unsupported and engine_driver stays false.
  switch (agent) {
    case AgentKind::Claude:
      // Read in named() order, the third digit here is 0, so can_stream_output is false for
      // claude; codex's string below has a 1 there.
      p.capabilities = from_bits("110111110111");
      p.engine = M::Partial;
      p.desktop = M::Partial;
      p.engine_driver = true;
      p.engine_note =
          "A real new and resumed turn with a file edit passed on 2.1.302; no full maintenance job yet, and its "
          "limit path is proven only with recorded banner text.";
      break;
    case AgentKind::Codex:
      p.capabilities = from_bits("111101110111");
      p.engine = M::Verified;
      p.desktop = M::Verified;
      p.engine_driver = true;
      p.engine_note =
          "Completed every recorded proof job as the handoff target; this driver passed a real new and resumed turn "
          "with a file edit on 0.162.1.";
      break;
    // OpenCode and Copilot share one profile, and for both engine stays Unsupported with no engine
    // driver.
    case AgentKind::OpenCode:
    case AgentKind::Copilot:
      p.capabilities = from_bits("111101100101");
      p.desktop = M::Partial;
      p.engine_note = "No maintenance driver yet; desktop chat and handoff are supported.";
      break;
    case AgentKind::Agy:
      p.capabilities = from_bits("111101100101");
      p.desktop = M::Experimental;
      p.engine_note = "No maintenance driver; desktop support covers plan-mode turns and resume only.";
      break;
    case AgentKind::Pi:
    case AgentKind::Goose:
    case AgentKind::Muse:
    case AgentKind::Kilo:
    case AgentKind::Kimi:
    case AgentKind::Grok:
      p.capabilities = from_bits("101100100101");
      // The sixth digit of the string above is 0. This line replaces it with whether the
      // limit-signature table knows the agent, looked up each time a profile is built.
      p.capabilities.can_detect_limit = agent_has_own_limit_signature(agent);
      p.desktop = M::Experimental;
      p.engine_note = "No maintenance driver; desktop and automation support is experimental.";
      break;
    case AgentKind::Hermes:
      p.capabilities = from_bits("100100000000");
      p.desktop = M::Experimental;
      p.engine_note = "Remote lane over SSH; not a maintenance provider.";
      break;
  }
  return p;
}

std::string_view provider_maturity_name(ProviderMaturity maturity) {
  switch (maturity) {
    case ProviderMaturity::Verified: return "verified";
    case ProviderMaturity::Partial: return "partial";
    case ProviderMaturity::Experimental: return "experimental";
    case ProviderMaturity::Unsupported: return "unsupported";
  }
  // Reached only for a value outside the enumerators, which then reads as unsupported.
  return "unsupported";
}

std::string_view agent_install_command(AgentKind agent) {
  switch (agent) {
    case AgentKind::Claude: return "npm install -g @anthropic-ai/claude-code";
    case AgentKind::Codex: return "npm install -g @openai/codex";
    case AgentKind::OpenCode: return "npm install -g opencode-ai";
    case AgentKind::Copilot: return "npm install -g @github/copilot";
    // Empty for agents without an install command. doctor_issues tests for that and falls back to
    // agent_install_page.
    default: return {};
  }
}

// The one table of install addresses; the program's own pages hang off its
// release site.
std::string agent_install_page(AgentKind agent) {
  switch (agent) {
    case AgentKind::Agy: return "https://antigravity.google/download";
    case AgentKind::Pi: return "https://github.com/badlogic/pi-mono";
    case AgentKind::Goose: return "https://block.github.io/goose/docs/getting-started/installation";
    // The program's own pages are built from kBuiltInReleaseSite, so they follow that one
    // constant.
    case AgentKind::Muse: return fmt::format("{}/docs/agents/muse", kBuiltInReleaseSite);
    case AgentKind::Kilo: return "https://kilo.ai/cli";
    case AgentKind::Kimi: return "https://github.com/MoonshotAI/kimi-cli";
    case AgentKind::Grok: return fmt::format("{}/docs/agents/grok", kBuiltInReleaseSite);
    case AgentKind::Hermes: return fmt::format("{}/docs/install#hermes", kBuiltInReleaseSite);
    default: return {};
  }
}

std::string_view agent_login_command(AgentKind agent) {
  switch (agent) {
    case AgentKind::Claude: return "claude";
    case AgentKind::Codex: return "codex login";
    case AgentKind::OpenCode: return "opencode auth login";
    case AgentKind::Pi: return "pi login";
    case AgentKind::Goose: return "goose configure";
    case AgentKind::Copilot: return "copilot login";
    case AgentKind::Muse: return "muse login";
    case AgentKind::Kimi: return "kimi login";
    case AgentKind::Grok: return "grok login";
    case AgentKind::Hermes: return "quillhart hermes test";
    case AgentKind::Agy:
    // These two have no command, so agent_login_hint tells the person to open the agent instead.
    case AgentKind::Kilo: return {};
  }
  return {};
}

std::string agent_login_hint(AgentKind agent) {
  const std::string_view command = agent_login_command(agent);
  // An empty command, as for agy or kilo, gives the open-and-sign-in sentence. Otherwise the
  // command is wrapped in backticks, so codex gives "run `codex login`".
  if (command.empty()) return fmt::format("open {} and sign in there", agent_kind_name(agent));
  return fmt::format("run `{}`", command);
}

}  // namespace qh
