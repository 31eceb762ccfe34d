#include "handoff/handoff_document.h"

namespace qh {

// Kept apart from the renderer so the pure rendering can be linked and
// exercised on its own.
RedactionResult render_handoff_document(const HandoffContext& ctx, bool include_transcript) {
  return redact_secrets(render_handoff_text(ctx, include_transcript));
}

}  // namespace qh
