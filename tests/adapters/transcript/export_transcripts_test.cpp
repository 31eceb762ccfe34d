/*
 * Tests reading transcripts through an agent's own export command and, for opencode and kilo,
 * falling back to the agent's SQLite store. Each test links an agent-named binary to a fixture
 * program driven by environment variables. STANDIN_EXPORT_DIR holds the canned exports,
 * STANDIN_LOG collects the arguments of every call, and STANDIN_MODE selects a failing or hanging
 * run. The last test drives for_each_export_message directly to see which messages array of the
 * output it hands over.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include "adapters/transcript/export_output.h"
#include "adapters/transcript/transcript_readers.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/transcript_fixtures.h"

namespace qh {
namespace {

namespace fs = std::filesystem;


// The script runs against a new or existing database file, and SQLite's error text is reported on
// failure; sqlite3_free accepts null, so err is freed either way.
void export_sql(const fs::path& db_path, const std::string& script) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// The agent programs are the stand-in, answering exports from files.
class ExportTranscriptTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // Members initialise in declaration order, so tmp exists before log builds its path from it.
  // Each ScopedEnv holds its variable for the fixture's lifetime, and mode is given no value.
  test::ScopedEnv export_dir{"STANDIN_EXPORT_DIR", (test::fixtures_dir() / "transcripts" / "exports").string()};
  test::ScopedEnv log{"STANDIN_LOG", (tmp / "calls.log").string()};
  test::ScopedEnv mode{"STANDIN_MODE", std::nullopt};

  // Links tmp/bin/<agent> to the fixture program once per name, then returns an install with that
  // path, the given version and tmp/cfg as its configuration directory.
  AgentInstall install(std::string_view agent, std::string version) {
    const fs::path bin = tmp / "bin" / std::string(agent);
    fs::create_directories(bin.parent_path());
    if (!fs::exists(bin)) fs::create_symlink(test::fixtures_dir() / "bin" / "agent-standin", bin);
    return AgentInstall{bin, std::move(version), tmp / "cfg", "path"};
  }
  // The default store path does not exist, so a test that omits it depends on the export alone.
  SessionRef session(std::string id, const fs::path& store = "/nonexistent/store.db") {
    SessionRef r;
    r.id = std::move(id);
    r.cwd = "/w";
    r.native_path = store;
    return r;
  }
  // Returns the logged command lines, or an empty string if the program never ran.
  std::string calls() { return fs::exists(tmp / "calls.log") ? test::read_all(tmp / "calls.log") : ""; }
};

TEST_F(ExportTranscriptTest, OfficialExportGivesFullFidelity) {
  const HandoffTranscript t =
      read_export_or_store_transcript(AgentKind::OpenCode, install("opencode", "2.1.0"), session("oc-1"));
  EXPECT_EQ(t.messages, (std::vector<TranscriptTurn>{test::user_said("Explain the bug"), test::assistant_said("It is a race\nin the pool")}));
  EXPECT_EQ(t.fidelity, HandoffFidelity::Full);
  EXPECT_TRUE(t.limitations.empty());
  // opencode 2.1.0 is called with session export, and the export alone gives Full fidelity with no
  // limitations.
  EXPECT_EQ(calls(), "session export oc-1\n");
}

TEST_F(ExportTranscriptTest, ExportArgumentsFollowTheVersion) {
  read_export_or_store_transcript(AgentKind::OpenCode, install("opencode", "1.9.0"), session("oc-1"));
  read_export_or_store_transcript(AgentKind::OpenCode, install("opencode", "unknown"), session("oc-1"));
  read_export_or_store_transcript(AgentKind::Kilo, install("kilo", "7.0.0"), session("oc-1"));
  // opencode 1.9.0, a version reading unknown, and kilo 7.0.0 all use plain export.
  EXPECT_EQ(calls(), "export oc-1\nexport oc-1\nexport oc-1\n");
}

TEST_F(ExportTranscriptTest, AnExportWithoutTextFallsBackToTheStore) {
  const fs::path store = tmp / "opencode.db";
  // The export gives no text for oc-2, so rows are read from session_message ordered by seq. The
  // user row's text and the assistant's text part are taken; the tool row, the other session and
  // the non-JSON row give no turns.
  export_sql(store,
      "CREATE TABLE session_message(session_id TEXT, seq INTEGER, type TEXT, data TEXT);"
      "INSERT INTO session_message VALUES('oc-2', 2, 'assistant', '{\"parts\":[{\"type\":\"text\",\"text\":\"from the store\"}]}');"
      "INSERT INTO session_message VALUES('oc-2', 1, 'user', '{\"text\":\"asked in the store\",\"type\":\"ignored\"}');"
      "INSERT INTO session_message VALUES('oc-2', 3, 'tool', '{\"text\":\"no\"}');"
      "INSERT INTO session_message VALUES('other', 1, 'user', '{\"text\":\"not this session\"}');"
      "INSERT INTO session_message VALUES('oc-2', 4, 'user', 'not json');");
  const HandoffTranscript t =
      read_export_or_store_transcript(AgentKind::OpenCode, install("opencode", "2.0"), session("oc-2", store));
  EXPECT_EQ(t.messages, (std::vector<TranscriptTurn>{test::user_said("asked in the store"), test::assistant_said("from the store")}));
  EXPECT_EQ(t.fidelity, HandoffFidelity::Partial);
  EXPECT_EQ(t.limitations,
            std::vector<std::string>{"opencode's official export was unavailable; text was reconstructed from its "
                                     "read-only SQLite store, so tool and non-text parts may be missing."});
}

TEST_F(ExportTranscriptTest, TheOlderStoreLayoutIsReadPartByPart) {
  const fs::path store = tmp / "kilo.db";
  export_sql(store,
      "CREATE TABLE message(id TEXT, session_id TEXT, time_created INTEGER, data TEXT);"
      "CREATE TABLE part(id TEXT, message_id TEXT, data TEXT);"
      "INSERT INTO message VALUES('m1', 'k-1', 1, '{\"role\":\"user\"}');"
      "INSERT INTO message VALUES('m2', 'k-1', 2, '{\"role\":\"assistant\"}');"
      "INSERT INTO part VALUES('p1', 'm1', '{\"type\":\"text\",\"text\":\"  spaced  \"}');"
      "INSERT INTO part VALUES('p2', 'm2', '{\"type\":\"text\",\"text\":\"\"}');"
      "INSERT INTO part VALUES('p3', 'm2', '{\"type\":\"tool\",\"text\":\"no\"}');");
  const HandoffTranscript t =
      read_export_or_store_transcript(AgentKind::Kilo, install("kilo", "1"), session("k-1", store));
  // Part text is kept untrimmed, an empty text part still gives an assistant turn, and the tool
  // part is skipped.
  EXPECT_EQ(t.messages, (std::vector<TranscriptTurn>{test::user_said("  spaced  "), test::assistant_said("")}));
  EXPECT_EQ(t.fidelity, HandoffFidelity::Partial);
  EXPECT_EQ(t.limitations.size(), 1u);
  EXPECT_NE(t.limitations[0].find("kilo's official export was unavailable"), std::string::npos);
}

TEST_F(ExportTranscriptTest, StoreOutcomesWithoutTurns) {
  const fs::path empty_store = tmp / "empty.db";
  export_sql(empty_store,
      "CREATE TABLE message(id TEXT, session_id TEXT, time_created INTEGER, data TEXT);"
      "CREATE TABLE part(id TEXT, message_id TEXT, data TEXT);");
  const HandoffTranscript queried =
      read_export_or_store_transcript(AgentKind::Kilo, install("kilo", "1"), session("k-9", empty_store));
  // Tables that return no rows give MetadataOnly but keep the store limitation.
  EXPECT_EQ(queried.fidelity, HandoffFidelity::MetadataOnly);
  EXPECT_NE(queried.limitations.at(0).find("reconstructed from its read-only SQLite store"), std::string::npos);

  const fs::path no_tables = tmp / "none.db";
  export_sql(no_tables, "CREATE TABLE unrelated(x);");
  const std::string failed =
      "opencode conversation text could not be extracted from either the official export or its read-only SQLite "
      "store.";
  // A store without the tables and a missing file both end with the single either-source failure
  // line.
  for (const fs::path& store : {no_tables, tmp / "missing.db"}) {
    const HandoffTranscript t =
        read_export_or_store_transcript(AgentKind::OpenCode, install("opencode", "2"), session("k-9", store));
    EXPECT_EQ(t.fidelity, HandoffFidelity::MetadataOnly);
    EXPECT_EQ(t.limitations, std::vector<std::string>{failed});
  }
}

TEST_F(ExportTranscriptTest, GooseExportAfterNoticeLines) {
  const HandoffTranscript t = read_goose_transcript(install("goose", "1.0"), session("goose-1"));
  EXPECT_EQ(t.messages, (std::vector<TranscriptTurn>{test::user_said("Tidy the imports"), test::assistant_said("Tidied.")}));
  EXPECT_EQ(t.fidelity, HandoffFidelity::Full);
  // Goose gets its session id and JSON format flags, and its export is still read when notice
  // lines come before it.
  EXPECT_EQ(calls(), "session export --session-id goose-1 --format json\n");
}

TEST_F(ExportTranscriptTest, GooseExportFailuresGiveMetadataOnly) {
  // An unknown session, a failing run and a hanging run all produce this same single line.
  const std::vector<std::string> line = {"goose session export failed; no conversation text could be extracted."};
  EXPECT_EQ(read_goose_transcript(install("goose", "1.0"), session("no-such")).limitations, line);
  {
    // Each override is scoped, so STANDIN_MODE goes back to the fixture's setting before the next
    // case.
    test::ScopedEnv fail("STANDIN_MODE", "fail");
    EXPECT_EQ(read_goose_transcript(install("goose", "1.0"), session("goose-1")).limitations, line);
  }
  {
    test::ScopedEnv hang("STANDIN_MODE", "hang");
    const HandoffTranscript t = read_goose_transcript(install("goose", "1.0"), session("goose-1"), 1);
    EXPECT_EQ(t.fidelity, HandoffFidelity::MetadataOnly);
    EXPECT_EQ(t.limitations, line);
  }
}

// Clears the collected messages whenever the reset callback fires and records each message as
// compact JSON; the parse result goes to ok when one is given.
std::vector<std::string> messages_of(std::string_view output, bool* ok = nullptr) {
  std::vector<std::string> seen;
  const bool parsed = for_each_export_message(
      output, [&] { seen.clear(); }, [&](const AgentJson& m) { seen.push_back(m.dump()); });
  if (ok) *ok = parsed;
  return seen;
}

TEST(ExportOutput, HandsOverEachMessageOfTheLastMessagesMember) {
  bool ok = false;
  EXPECT_EQ(messages_of(R"({"messages":[1,{"a":[{"b":{"c":[true,null]}}],"k":"v"},"s"],"info":{}})", &ok),
            (std::vector<std::string>{"1", R"({"a":[{"b":{"c":[true,null]}}],"k":"v"})", "\"s\""}));
  EXPECT_TRUE(ok);
  // Only a top-level messages member counts, and a later one replaces an earlier one, so the
  // nested 9 and the first 1 are dropped.
  EXPECT_EQ(messages_of(R"({"messages":[1],"x":{"messages":[9]},"messages":[2]})"), std::vector<std::string>{"2"});
  // A later messages member that is not an array fails the parse.
  messages_of(R"({"messages":[1],"messages":"not a list"})", &ok);
  EXPECT_FALSE(ok);
  // A top-level array is not accepted.
  messages_of(R"([{"messages":[1]}])", &ok);
  EXPECT_FALSE(ok);
  // A truncated document fails and hands over no messages.
  EXPECT_TRUE(messages_of(R"({"messages":[1,2)", &ok).empty());
  EXPECT_FALSE(ok);
  // A leading non-JSON line is skipped, including its CRLF ending.
  EXPECT_EQ(messages_of("warning: slow disk\r\n{\"messages\":[3]}\n", &ok), std::vector<std::string>{"3"});
  EXPECT_TRUE(ok);
  // Only a line that begins with the JSON counts.
  EXPECT_TRUE(messages_of("warning: slow disk\n  {\"messages\":[3]}\n", &ok).empty());
  EXPECT_FALSE(ok);
  // Leading spaces are accepted only at the very start of the output.
  EXPECT_EQ(messages_of("  {\"messages\":[4]}", &ok), std::vector<std::string>{"4"});
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace qh
