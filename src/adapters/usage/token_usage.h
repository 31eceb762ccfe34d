#pragma once
// Token usage of one native session, read from the agent's own transcript.

#include <filesystem>
#include <string_view>

#include "adapters/agent_kind.h"
#include "adapters/session_ref.h"
#include "adapters/usage/session_usage.h"
#include "base/result.h"
#include "core/line_reader.h"

namespace qh {

// Reads the whole transcript afresh (Claude and Codex; every other agent
// gives an empty report without touching its files). Only an unopenable or
// unreadable transcript fails; lines that are not valid JSON (invalid UTF-8
// included) are passed over and reading goes on.
Result<SessionUsage> read_session_token_usage(AgentKind agent, const SessionRef& session);

// A line reader over a transcript; fails with "could not read {label}
// session {path}" caused by the operating system's error.
Result<LineReader> open_session_transcript(const std::filesystem::path& path, std::string_view label);

}  // namespace qh
