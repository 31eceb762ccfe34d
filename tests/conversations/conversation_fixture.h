/*
 * Builds a fixed Conversation for tests that need one without a store: a first turn for the Codex
 * agent in status "starting", with the revision and the conversation stamped at the same
 * millisecond time.
 */
#pragma once
// A conversation in memory, as a queued first turn holds it.

#include <string>

#include "conversations/conversation.h"

namespace qh::test {

inline Conversation sample_conversation() {
  Conversation c;
  c.id = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  c.workspace = "/work/project";
  c.revision.task_id = "task-1";
  c.revision.revision_id = "rev-1";
  c.revision.version = 3;
  c.revision.created_at = 1700000000000;
  c.revision.config.name = "Docs";
  c.revision.config.agent = AgentKind::Codex;
  c.revision.config.instructions = "Keep it short.";
  c.request = "Fix the README";
  c.turn = 1;
  c.status = "starting";
  c.created_at = 1700000000000;
  c.updated_at = 1700000000000;
  return c;
}

}  // namespace qh::test
