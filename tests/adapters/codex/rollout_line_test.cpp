/*
 * Checks classify_codex_rollout_line, which turns one rollout line into a session header, a
 * message, or nothing (monostate) for lines it ignores. The InjectedContext argument decides
 * whether context injected into turns is dropped or reduced (Drop) or passed through unchanged
 * (Keep).
 */
#include "adapters/codex/rollout_line.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

// Gives the message alternative or null, so a check can assert that a line became a message and
// read it in one step.
const CodexMessage* message(const CodexRolloutLine& l) { return std::get_if<CodexMessage>(&l); }

TEST(CodexRolloutLine, SessionHeaderNeedsIdAndCwd) {
  auto h = classify_codex_rollout_line(R"({"type":"session_meta","payload":{"id":"x","cwd":"/w"}})", InjectedContext::Drop);
  ASSERT_TRUE(std::holds_alternative<CodexSessionHeader>(h));
  EXPECT_EQ(std::get<CodexSessionHeader>(h).id, "x");
  // A session_meta without cwd, and text that is not JSON at all, both classify as nothing rather
  // than failing.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      classify_codex_rollout_line(R"({"type":"session_meta","payload":{"id":"x"}})", InjectedContext::Drop)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(classify_codex_rollout_line("not json", InjectedContext::Drop)));
}

TEST(CodexRolloutLine, InjectedContextIsDroppedOrReducedUnlessKept) {
  const std::string env_line =
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>cwd</environment_context>"}]}})";
  const std::string internal_user =
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<codex_internal_context><objective>  ship it  </objective></codex_internal_context>"}]}})";
  const std::string internal_assistant =
      R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"<codex_internal_context><objective>x</objective>"}]}})";
  // Under Drop an environment_context user turn vanishes; a user turn wrapped in
  // codex_internal_context is reduced to its trimmed objective, so "  ship it  " becomes "ship
  // it"; the same wrapper sent by the assistant is left as written.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(classify_codex_rollout_line(env_line, InjectedContext::Drop)));
  ASSERT_NE(message(classify_codex_rollout_line(internal_user, InjectedContext::Drop)), nullptr);
  EXPECT_EQ(message(classify_codex_rollout_line(internal_user, InjectedContext::Drop))->text, "ship it");
  EXPECT_EQ(message(classify_codex_rollout_line(internal_assistant, InjectedContext::Drop))->text,
            "<codex_internal_context><objective>x</objective>");
  // Under Keep both user turns come back as messages with their full text, tags and spaces
  // included.
  ASSERT_NE(message(classify_codex_rollout_line(env_line, InjectedContext::Keep)), nullptr);
  EXPECT_EQ(message(classify_codex_rollout_line(internal_user, InjectedContext::Keep))->text,
            "<codex_internal_context><objective>  ship it  </objective></codex_internal_context>");
}

TEST(CodexRolloutLine, MessagesFromEventsAndResponseItems) {
  auto e = classify_codex_rollout_line(R"({"type":"event_msg","payload":{"type":"agent_message","message":"hi"}})", InjectedContext::Drop);
  ASSERT_NE(message(e), nullptr);
  // An agent_message event counts as an assistant message.
  EXPECT_TRUE(message(e)->assistant);
  // Text parts are joined with newlines, and parts without text are skipped: a, an image, then b
  // gives "a\nb".
  auto r = classify_codex_rollout_line(
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"a"},{"type":"image"},{"text":"b"}]}})", InjectedContext::Drop);
  ASSERT_NE(message(r), nullptr);
  EXPECT_EQ(message(r)->text, "a\nb");
  // A system role yields nothing, even with text content.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(classify_codex_rollout_line(
      R"({"type":"response_item","payload":{"type":"message","role":"system","content":[{"text":"a"}]}})", InjectedContext::Drop)));
}

}  // namespace
}  // namespace qh
