/*
 * Builds the plans that move work between agents. It picks the handoff source, either a named
 * agent or the newest session among installed agents, and turns a source and target into a
 * LaunchPlan. The same agent resumes its own session with the note. A different agent gets a
 * freshly written handoff and a takeover prompt. When an agent's command line has no place for the
 * note or prompt, the text is printed on the error stream for the user to paste.
 */
#include "supervisor/switch_plan.h"

#include <fmt/format.h>

#include <ostream>

#include "adapters/latest_session.h"
#include "core/text.h"
#include "handoff/handoff_files.h"
#include "daemon/sessions/agent_argv.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

AppError not_installed(AgentKind agent) { return AppError(fmt::format("{} is not installed", agent_kind_name(agent))); }

// The agents whose interactive command line has no place for a first prompt.
bool interactive_argv_drops_prompt(AgentKind agent) { return agent == AgentKind::Kimi || agent == AgentKind::Hermes; }

// The agents whose resume command line has no place for a prompt: the note
// must be pasted by hand.
bool resume_argv_drops_prompt(AgentKind agent) {
  return agent == AgentKind::Goose || agent == AgentKind::Muse || agent == AgentKind::Kimi ||
         agent == AgentKind::Hermes;
}

}  // namespace

// Since the test is "not newer than", a candidate replaces the current best on an equal
// updated_at. On a tie the later candidate in the vector therefore wins, and an empty vector
// yields nothing.
std::optional<HandoffSource> newest_handoff_source(const std::vector<HandoffSource>& candidates) {
  const HandoffSource* best = nullptr;
  for (const HandoffSource& c : candidates) {
    if (!best || !(best->session.updated_at > c.session.updated_at)) best = &c;
  }
  if (!best) return std::nullopt;
  return *best;
}

Result<HandoffSource> resolve_handoff_source(const fs::path& data_home, std::optional<AgentKind> from,
                                             const fs::path& workspace) {
  // A named source must be installed and must have a native session in this workspace; it is never
  // compared with other agents.
  if (from) {
    auto install = locate_agent_install(data_home, *from);
    if (!install) return not_installed(*from);
    auto session = find_latest_native_session(*from, *install, workspace);
    if (!session) {
      return AppError(fmt::format("{} has no session for {}", agent_kind_name(*from), display_path(workspace)));
    }
    return HandoffSource{*from, std::move(*install), std::move(*session)};
  }
  std::vector<HandoffSource> found;
  // Agents are scanned in kAllAgents order. Agents that are not installed or have no session are
  // skipped, and that order settles ties in newest_handoff_source.
  for (AgentKind agent : kAllAgents) {
    if (auto source = find_session_if_installed(data_home, workspace, agent)) found.push_back(std::move(*source));
  }
  auto best = newest_handoff_source(found);
  if (!best) {
    return AppError(fmt::format("no agent has a session in {}; start one with `quillhart run <agent>`",
                                display_path(workspace)));
  }
  return std::move(*best);
}

Result<LaunchPlan> prepare_switch(const fs::path& data_home, AgentKind source, AgentKind target,
                                  const fs::path& workspace, const std::optional<std::string>& note,
                                  bool include_transcript, std::ostream& err) {
  // The target is checked first, so a missing target is reported even when the source is missing
  // as well.
  auto target_install = locate_agent_install(data_home, target);
  if (!target_install) return not_installed(target);
  // When source and target match, the target's install is reused rather than located a second
  // time.
  auto source_install = source == target ? target_install : locate_agent_install(data_home, source);
  if (!source_install) {
    return AppError(fmt::format("the active source agent {} is no longer installed", agent_kind_name(source)));
  }
  // A resume, even of the same agent, still needs the source's persisted session, because its id
  // goes into the resume command line.
  auto session = find_latest_native_session(source, *source_install, workspace);
  if (!session) {
    return AppError(fmt::format("{} did not persist a session for {}; cannot preserve context", agent_kind_name(source),
                                display_path(workspace)));
  }
  LaunchPlan plan;
  plan.cwd = workspace;
  plan.agent = target;
  plan.install = target_install;
  if (source == target) {
    // The note is printed for pasting only when it is present and this agent's resume form drops
    // prompts. It is passed to adapter_resume_argv either way.
    if (note && resume_argv_drops_prompt(target)) {
      err << fmt::format("After native setup, paste this note into {}:\n{}\n\n", agent_kind_name(target), *note)
          << std::flush;
    }
    plan.argv = adapter_resume_argv(target, *target_install, session->id, note);
    return plan;
  }
  // The handoff is written from the source's session and its install, which are moved into it. The
  // returned copy is what the takeover prompt names.
  QH_TRY_ASSIGN(copy, write_handoff(HandoffSource{source, std::move(*source_install), std::move(*session)}, note,
                                    include_transcript, err));
  const std::string prompt = takeover_prompt(copy);
  if (interactive_argv_drops_prompt(target)) {
    err << fmt::format("After native setup, paste this prompt into {} (the desktop offers a Paste task button):\n{}\n\n",
                       agent_kind_name(target), prompt)
        << std::flush;
  }
  // The prompt goes into the command line even for agents that drop it; the printed copy is how it
  // reaches them.
  plan.argv = agent_interactive_argv(target, *target_install, prompt);
  return plan;
}

}  // namespace qh
