/*
 * Sends a handoff's source session to the reader for that agent's session format. Each reader gets
 * only what it needs: the session alone, the session with the install's config directory, or the
 * whole install.
 */
#include "adapters/transcript/native_transcript.h"

#include "adapters/transcript/transcript_readers.h"

namespace qh {

Result<HandoffTranscript> extract_native_transcript(AgentKind agent, const AgentInstall& install,
                                                    const SessionRef& session) {
  switch (agent) {
    case AgentKind::Claude: return read_claude_transcript(session);
    case AgentKind::Codex: return read_codex_transcript(install.config_dir, session);
    // OpenCode and Kilo share one reader, which is given the agent kind as well as the install and
    // session.
    case AgentKind::OpenCode:
    case AgentKind::Kilo: return read_export_or_store_transcript(agent, install, session);
    case AgentKind::Agy: return read_agy_transcript(install, session);
    case AgentKind::Pi: return read_pi_transcript(session);
    case AgentKind::Goose: return read_goose_transcript(install, session);
    case AgentKind::Copilot: return read_copilot_transcript(session);
    case AgentKind::Muse: return read_muse_transcript(session);
    case AgentKind::Kimi: return read_kimi_transcript(session);
    case AgentKind::Grok: return read_grok_transcript(install.config_dir, session);
    case AgentKind::Hermes: return read_hermes_transcript(install.config_dir, session);
  }
  // Reached only for a value that no case matches, since every listed case returns.
  return AppError("unknown agent");
}

}  // namespace qh
