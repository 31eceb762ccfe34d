#pragma once
// Writing a handoff for the next agent: the source session's transcript and
// the git state rendered once and installed twice in the workspace's
// `.quillhart/`, as a numbered copy that is never overwritten and as
// `handoff.md`, the latest; and the prompt that points a new agent at it.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/agent_kind.h"
#include "base/result.h"
#include "handoff/handoff_source.h"

namespace qh {

// The first prompt of an agent taking over, naming the handoff to read.
std::string takeover_prompt(const std::filesystem::path& handoff_path);

// The first 12 characters of the session id that are ASCII letters, digits,
// "-" or "_" (others skipped, not counted); "unknown" when none remain.
std::string handoff_session_part(std::string_view session_id);

// "handoff-{time}-{agent}-{session part}-{8 hex digits}.md", the extraction
// time with ":" and "." written "-".
std::string handoff_copy_name(std::string_view extracted_at, AgentKind agent, std::string_view session_id,
                              std::string_view unique8);

// `<workspace>/.quillhart/handoff.md`.
std::filesystem::path handoff_latest_path(const std::filesystem::path& workspace);

// Extracts the source session, adds the note and the git context, and
// writes the numbered copy, then `handoff.md`, both 0600, under the source
// session's workspace. Reports on `err` where it came from, any fidelity
// warnings and the copy written. Returns the copy's path. A `.quillhart`
// that resolves outside the workspace is refused before anything is written.
Result<std::filesystem::path> write_handoff(const HandoffSource& source, const std::optional<std::string>& note,
                                            bool include_transcript, std::ostream& err);

}  // namespace qh
