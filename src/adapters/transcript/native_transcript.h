#pragma once
// The source session of a handoff, read from the agent's own files.

#include "adapters/agent_kind.h"
#include "adapters/install/agent_install.h"
#include "adapters/session_ref.h"
#include "adapters/transcript/handoff_transcript.h"
#include "base/result.h"

namespace qh {

// Picks the reader of the agent's session format. Fails only on the read
// failures a reader reports (an unreadable session file, mostly); every
// other problem lowers the fidelity and says so in the limitation lines.
// The agents' files are only read; the only programs run are the export
// commands of OpenCode, Kilo and Goose.
Result<HandoffTranscript> extract_native_transcript(AgentKind agent, const AgentInstall& install,
                                                    const SessionRef& session);

}  // namespace qh
