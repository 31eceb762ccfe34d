#pragma once
// What the project's git checkout tells the next agent: HEAD, the working
// tree's status and diff summary, the changed files, the last day's commits
// and the changed hunks.

#include "adapters/transcript/handoff_transcript.h"

namespace qh {

// Fills the git fields of `ctx` from read-only git commands run in
// `ctx.project`, and appends the changed paths to `relevant_files`. Outside a
// git work tree, or without git, nothing is changed. Never fails.
void collect_git_handoff_context(HandoffContext& ctx);

}  // namespace qh
