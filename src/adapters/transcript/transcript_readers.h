#pragma once
// One reader per agent's session format, each returning the handoff's
// picture of the session. Every reader streams its source: memory stays
// bounded by the handoff's caps and the longest line, whatever the size of
// the session.

#include <cstdint>
#include <filesystem>

#include "adapters/install/agent_install.h"
#include "adapters/session_ref.h"
#include "adapters/transcript/handoff_transcript.h"
#include "base/result.h"

namespace qh {

// Rich readers: the whole conversation goes through the assembly.
Result<HandoffTranscript> read_claude_transcript(const SessionRef& session);
Result<HandoffTranscript> read_codex_transcript(const std::filesystem::path& config_dir, const SessionRef& session);

// Session log readers.
Result<HandoffTranscript> read_pi_transcript(const SessionRef& session);
HandoffTranscript read_copilot_transcript(const SessionRef& session);
Result<HandoffTranscript> read_muse_transcript(const SessionRef& session);
Result<HandoffTranscript> read_kimi_transcript(const SessionRef& session);
Result<HandoffTranscript> read_grok_transcript(const std::filesystem::path& config_dir, const SessionRef& session);
Result<HandoffTranscript> read_hermes_transcript(const std::filesystem::path& config_dir, const SessionRef& session);

// Export and store readers; they never fail. An export command that runs
// longer than its time limit is killed and counts as failed.
inline constexpr uint64_t kExportTimeoutSecs = 90;
HandoffTranscript read_export_or_store_transcript(AgentKind agent, const AgentInstall& install,
                                                  const SessionRef& session,
                                                  uint64_t export_timeout_secs = kExportTimeoutSecs);
HandoffTranscript read_goose_transcript(const AgentInstall& install, const SessionRef& session,
                                        uint64_t export_timeout_secs = kExportTimeoutSecs);
HandoffTranscript read_agy_transcript(const AgentInstall& install, const SessionRef& session);

}  // namespace qh
