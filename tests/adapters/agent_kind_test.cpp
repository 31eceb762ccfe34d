/*
 * Checks the mapping between AgentKind values and their names: the exact reader
 * agent_kind_from_name, the lenient agent_kind_parse with its extra spellings, and the error text
 * for names neither accepts.
 */
#include "adapters/agent_kind.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(AgentKind, EveryNameReadsBackExactly) {
  for (AgentKind k : kAllAgents) {
    // Round trip: each kind's canonical name must read back to the same kind through both the
    // exact and the lenient reader.
    auto back = agent_kind_from_name(agent_kind_name(k));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, k);
    EXPECT_EQ(agent_kind_parse(agent_kind_name(k)).value(), k);
  }
  EXPECT_EQ(agent_kind_name(AgentKind::OpenCode), "opencode");
  EXPECT_EQ(agent_kind_debug_name(AgentKind::OpenCode), "OpenCode");
  // Stored records are read exactly: a capital is not the agent.
  EXPECT_FALSE(agent_kind_from_name("Claude").has_value());
}

TEST(AgentKind, LenientParseAcceptsCaseAndFurtherSpellings) {
  const std::pair<const char*, AgentKind> cases[] = {
      {"CLAUDE", AgentKind::Claude},        {"Claude", AgentKind::Claude},
      {"Kilo-Code", AgentKind::Kilo},       {"kilocode", AgentKind::Kilo},
      {"GitHub-Copilot", AgentKind::Copilot}, {"antigravity", AgentKind::Agy},
      {"kimi-code", AgentKind::Kimi},       {"grok-build", AgentKind::Grok},
  };
  for (const auto& [text, kind] : cases) {
    auto r = agent_kind_parse(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(r.value(), kind) << text;
  }
}

TEST(AgentKind, UnknownNamesQuoteTheTextUnchanged) {
  const std::string expected_tail =
      "; expected claude, codex, opencode, agy, pi, goose, copilot, muse, kilo, kimi, grok, hermes";
  // Leading or trailing spaces, a trailing newline, the empty string and near-miss spellings all
  // fail; the message quotes the text exactly as given, then lists every canonical name in order.
  for (const char* text : {"", " claude", "claude\n", "gemini", "antigravity-cli", "kimi_code"}) {
    auto r = agent_kind_parse(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().to_string(), std::string("unknown agent ") + text + expected_tail);
  }
}

}  // namespace
}  // namespace qh
