#pragma once
// The Markdown handoff document the next agent reads before it continues.

#include <string>
#include <string_view>

#include "adapters/transcript/handoff_transcript.h"
#include "redact/redact.h"

namespace re2 {
class RE2;
}

namespace qh {

// Whether the handoff points the next agent at the raw native transcript.
enum class TranscriptSharing { Omit, Include };

// The rendered document with secrets redacted, and the redaction rules that
// fired. Works on its own copy of `ctx`: derived task, decisions and next
// steps never flow back. A checkpoint of the source session that cannot be
// read or fails its checks is left out. Never fails.
RedactionResult render_handoff_document(const HandoffContext& ctx, TranscriptSharing sharing);

// The same document before redaction.
std::string render_handoff_text(const HandoffContext& ctx, TranscriptSharing sharing);

// True for replies such as "ok", "Continue." or "keep going!" that carry no task.
bool is_trivial_user_reply(std::string_view text);

// Lines that report a decision or progress (matched anywhere in the line).
const re2::RE2& decision_pattern();
// Lines that open with a next step or an open question (matched at the start).
const re2::RE2& next_step_pattern();

}  // namespace qh
