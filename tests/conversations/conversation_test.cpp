/*
 * Tests the conversation record and its mutators. conversation_to_json must write the top-level
 * members in a fixed order, and conversation_from_json must read that text back so that a second
 * write is byte-identical. Table cases edit the written text and check whether reading accepts it
 * or fails with a given fragment of the error. The upsert tests check the exact per-item text
 * limit and the 500-item cap, and the pending test checks how resolving requests moves the status
 * from waiting back to running.
 */
#include "conversations/conversation.h"

#include <gtest/gtest.h>

#include "conversations/conversation_fixture.h"

namespace qh {
namespace {

using test::sample_conversation;

// Sets every optional member and puts quotes, a space and a newline into strings, so that writing
// has to escape them. The provider turn id stays unset, so it is written as null, and the second
// pending entry has a null detail, so both kinds of null are covered.
Conversation full_conversation() {
  Conversation c = sample_conversation();
  c.revision.config.files = {"README.md", "docs/a b.md"};
  c.revision.config.skills = {{"s1", "Lint \"strict\"", "/p/.skills/lint/SKILL.md"}};
  c.thread_id = "0b7d1e5e-3f1a-4c2b-9a6e-2f4d8c1b7a90";
  c.worktree = "/store/conversation-worktrees/x";
  c.items = {{"1/request", "userMessage", "You · turn 1", "line\n\"quoted\"", "completed"}};
  c.pending = {{"p-1", "command", nlohmann::json{{"command", "ls"}}}, {"p-2", "file", nullptr}};
  c.error = "boom";
  c.changes = " M README.md\n";
  return c;
}

TEST(ConversationRecord, WritesMembersInDeclaredOrderAndReadsThemBack) {
  const Conversation c = full_conversation();
  auto text = conversation_to_json(c);
  ASSERT_TRUE(text.ok());
  const std::vector<std::string> order = {"\"id\"",       "\"workspace\"", "\"revision\"", "\"request\"",
                                          "\"turn\"",     "\"threadId\"",  "\"providerTurnId\"", "\"status\"",
                                          "\"createdAt\"", "\"updatedAt\"", "\"worktree\"", "\"branch\"",
                                          "\"baseHead\"", "\"items\"",     "\"pending\"",  "\"error\"",
                                          "\"changes\""};
  // `at` keeps the position of the previous key, and each key is searched for after it. Nested
  // "id" or "status" members inside items or pending come after every top-level key they could be
  // confused with, so they cannot satisfy an earlier check.
  size_t at = 0;
  for (const auto& key : order) {
    // Top-level keys: search after the revision object for the later ones.
    const size_t found = text->find(key + ":", key == "\"id\"" ? 0 : at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  // An unset optional is written explicitly as null, not left out.
  EXPECT_NE(text->find("\"providerTurnId\":null"), std::string::npos);
  auto back = conversation_from_json(*text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  auto again = conversation_to_json(*back);
  ASSERT_TRUE(again.ok());
  // A second write of the read record must give identical text, so reading loses nothing and
  // writing is deterministic.
  EXPECT_EQ(*again, *text);
  EXPECT_FALSE(back->provider_turn_id.has_value());
  // A null detail reads back as JSON null, not as a missing value.
  EXPECT_EQ(back->pending[1].detail, nullptr);
}

struct ReadCase {
  const char* name;
  // Each case's edit is a capture-less lambda, which converts to this plain function pointer and
  // rewrites the base text.
  std::string (*edit)(std::string);
  const char* error;  // part of the error, or nullptr when the record reads
};

// Only the first occurrence is replaced. A pattern that does not match returns the text unchanged,
// so a mistyped pattern would silently test the unedited record.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ConversationRecord, ReadingRules) {
  auto base = conversation_to_json(full_conversation());
  ASSERT_TRUE(base.ok());
  // An unknown member and trailing whitespace are accepted, and a missing threadId is accepted
  // while a missing changes member is not. "items null" leaves the old array under an extra key
  // "x", so only items being null can cause the failure. The "second value" case expects the empty
  // fragment, which matches any message, so it only demands a failure. The turn value is 2^63, one
  // past the largest signed 64-bit integer, and the agent name is compared case-sensitively.
  const std::vector<ReadCase> cases = {
      {"extra member skipped", [](std::string t) { return replace(t, "{\"id\"", "{\"foo\":[1,{}],\"id\""); },
       nullptr},
      {"trailing blank lines", [](std::string t) { return t + "\n\r\n\t "; }, nullptr},
      {"no threadId", [](std::string t) { return replace(t, "\"threadId\":\"0b7d1e5e-3f1a-4c2b-9a6e-2f4d8c1b7a90\",", ""); },
       nullptr},
      {"no changes", [](std::string t) { return replace(t, ",\"changes\":\" M README.md\\n\"", ""); }, "changes"},
      {"items null", [](std::string t) { return replace(t, "\"items\":[", "\"items\":null,\"x\":["); }, "items"},
      {"second value", [](std::string t) { return t + "{}"; }, ""},
      {"duplicate member", [](std::string t) { return replace(t, "{\"id\"", "{\"turn\":2,\"id\""); }, "duplicate"},
      {"fractional turn", [](std::string t) { return replace(t, "\"turn\":1", "\"turn\":1.5"); }, "turn"},
      {"turn beyond 64 bits", [](std::string t) { return replace(t, "\"turn\":1", "\"turn\":9223372036854775808"); },
       "turn"},
      {"unknown agent", [](std::string t) { return replace(t, "\"agent\":\"codex\"", "\"agent\":\"Codex\""); },
       "Codex"},
      {"item without status", [](std::string t) { return replace(t, ",\"status\":\"completed\"}", "}"); }, "status"},
      {"pending without detail", [](std::string t) { return replace(t, ",\"detail\":null", ""); }, "detail"},
  };
  for (const auto& c : cases) {
    auto read = conversation_from_json(c.edit(*base));
    if (c.error == nullptr) {
      EXPECT_TRUE(read.ok()) << c.name << ": " << read.error().to_string();
    } else {
      ASSERT_FALSE(read.ok()) << c.name;
      EXPECT_NE(read.error().to_string().find(c.error), std::string::npos) << c.name << ": " << read.error().to_string();
    }
  }
}

// The unknown member "foo" is tolerated on read but not kept, so the next write equals the
// unedited base exactly.
TEST(ConversationRecord, ExtraMemberDisappearsOnTheNextWrite) {
  auto base = conversation_to_json(full_conversation());
  auto read = conversation_from_json(replace(*base, "{\"id\"", "{\"foo\":1,\"id\""));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*conversation_to_json(*read), *base);
}

// 262144 bytes (256 KiB) is accepted and 262145 is refused. Both calls use id "a", so the refused
// call would have replaced the first item, and the last check shows the stored text is left
// untouched.
TEST(ConversationUpsert, ItemTextLimitIsExact) {
  Conversation c = sample_conversation();
  EXPECT_TRUE(conversation_upsert_item(c, {"a", "k", "t", std::string(262144, 'x'), "s"}).ok());
  auto over = conversation_upsert_item(c, {"a", "k", "t", std::string(262145, 'x'), "s"});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "A conversation item exceeded 256 KiB");
  EXPECT_EQ(c.items.at(0).text.size(), 262144u);
}

// Ids "0" through "499" fill the cap. Upserting the existing id "250" replaces that item at its
// index, while the new id "500" is refused and the size stays 500.
TEST(ConversationUpsert, FiveHundredItemsReplaceButDoNotGrow) {
  Conversation c = sample_conversation();
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(conversation_upsert_item(c, {std::to_string(i), "k", "t", "", "s"}).ok());
  EXPECT_TRUE(conversation_upsert_item(c, {"250", "k2", "t2", "new", "done"}).ok());
  EXPECT_EQ(c.items[250].text, "new");
  auto grown = conversation_upsert_item(c, {"500", "k", "t", "", "s"});
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error().message(), "Conversation reached 500 items; start a new conversation");
  EXPECT_EQ(c.items.size(), 500u);
}

// Resolving "b" removes both entries that share that id and leaves only "a". The status stays
// waiting while anything is pending, becomes running once the list empties, and is not changed
// when the resolved id is absent and the status is completed.
TEST(ConversationPending, ResolvingTheLastRequestResumesRunning) {
  Conversation c = sample_conversation();
  c.status = "waiting";
  c.pending = {{"a", "command", nullptr}, {"b", "command", nullptr}, {"b", "file", nullptr}};
  conversation_resolve_pending(c, "b");
  EXPECT_EQ(c.status, "waiting");
  ASSERT_EQ(c.pending.size(), 1u);
  conversation_resolve_pending(c, "a");
  EXPECT_EQ(c.status, "running");
  c.status = "completed";
  conversation_resolve_pending(c, "a");
  EXPECT_EQ(c.status, "completed");
}

}  // namespace
}  // namespace qh
